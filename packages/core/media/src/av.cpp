#include "bv/media/av.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace bv::media {

std::string AvError::display() const {
    if (code == 0) return call;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return std::string(call) + ": " + text;
}

AvResult<void> av_check(int rc, const char* call) {
    if (rc < 0) return std::unexpected(AvError{call, rc});
    return {};
}

AvDictionary& AvDictionary::operator=(AvDictionary&& o) noexcept {
    if (this != &o) {
        av_dict_free(&d_);
        d_ = o.d_;
        o.d_ = nullptr;
    }
    return *this;
}

AvResult<void> AvDictionary::set(const char* key, const char* value) {
    return av_check(av_dict_set(&d_, key, value, 0), "av_dict_set");
}

AvResult<void> AvDictionary::set(const char* key, long long value) {
    return av_check(av_dict_set_int(&d_, key, value, 0), "av_dict_set_int");
}

const char* AvDictionary::get(const char* key) const {
    const AVDictionaryEntry* e = av_dict_get(d_, key, nullptr, 0);
    return e ? e->value : nullptr;
}

AvResult<FramePtr> make_frame() {
    FramePtr f(av_frame_alloc());
    if (!f) return std::unexpected(AvError{"av_frame_alloc", AVERROR(ENOMEM)});
    return f;
}

AvResult<PacketPtr> make_packet() {
    PacketPtr p(av_packet_alloc());
    if (!p) return std::unexpected(AvError{"av_packet_alloc", AVERROR(ENOMEM)});
    return p;
}

AvResult<FramePtr> make_frame(AVPixelFormat format, int width, int height) {
    auto f = make_frame();
    if (!f) return f;
    (*f)->format = format;
    (*f)->width = width;
    (*f)->height = height;
    if (auto ok = av_check(av_frame_get_buffer(f->get(), 0), "av_frame_get_buffer"); !ok)
        return std::unexpected(ok.error());
    return f;
}

AvResult<const AVCodec*> find_encoder(const char* name) {
    const AVCodec* c = avcodec_find_encoder_by_name(name);
    if (!c) return std::unexpected(AvError{"avcodec_find_encoder_by_name", AVERROR_ENCODER_NOT_FOUND});
    return c;
}

AvResult<const AVCodec*> find_decoder(AVCodecID id) {
    const AVCodec* c = avcodec_find_decoder(id);
    if (!c) return std::unexpected(AvError{"avcodec_find_decoder", AVERROR_DECODER_NOT_FOUND});
    return c;
}

AvResult<CodecContextPtr> make_codec_context(const AVCodec& codec) {
    CodecContextPtr c(avcodec_alloc_context3(&codec));
    if (!c) return std::unexpected(AvError{"avcodec_alloc_context3", AVERROR(ENOMEM)});
    return c;
}

}  // namespace bv::media
