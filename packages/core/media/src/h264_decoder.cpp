#include <bv/media/h264_decoder.hpp>

#include <bv/media/nv12.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace bv::media {

namespace {

// Slice threads add no delay; they help only when the encoder cut its
// frames into slices, as a low-latency encoder does.
int slice_threads() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

// From a plane's first byte to the end of the buffer that holds it.
std::span<const std::uint8_t> plane(const AVFrame& picture, int index) {
    const AVBufferRef* buffer = av_frame_get_plane_buffer(const_cast<AVFrame*>(&picture), index);
    const std::uint8_t* first = picture.data[index];
    if (!buffer || !first || first < buffer->data || first > buffer->data + buffer->size) return {};
    return {first, std::size_t(buffer->data + buffer->size - first)};
}

}  // namespace

MediaResult<H264Decoder> create_h264_decoder(std::uint32_t width, std::uint32_t height) {
    auto codec = find_decoder(AV_CODEC_ID_H264);
    if (!codec) return std::unexpected(MediaError::from(codec.error()));
    auto context = make_codec_context(**codec);
    if (!context) return std::unexpected(MediaError::from(context.error()));
    auto packet = make_packet();
    if (!packet) return std::unexpected(MediaError::from(packet.error()));
    AVCodecContext& c = **context;
    c.width = int(width);
    c.height = int(height);
    c.flags |= AV_CODEC_FLAG_LOW_DELAY;
    c.thread_type = FF_THREAD_SLICE;
    c.thread_count = slice_threads();
    c.err_recognition |= AV_EF_EXPLODE;
    if (auto opened = av_check(avcodec_open2(&c, *codec, nullptr), "avcodec_open2"); !opened)
        return std::unexpected(MediaError::from(opened.error()));
    H264Decoder decoder;
    decoder.context_ = std::move(*context);
    decoder.packet_ = std::move(*packet);
    return decoder;
}

MediaResult<std::vector<FramePtr>> decode_sample(H264Decoder& decoder, std::span<const std::uint8_t> frame,
                                                 std::int64_t sample_time) {
    std::vector<FramePtr> pictures;
    // An empty packet would tell the decoder that the stream has ended.
    if (frame.empty()) return pictures;
    if (frame.size() > std::size_t(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return media_error("the frame is too large");
    AVPacket& packet = *decoder.packet_;
    if (auto made = av_check(av_new_packet(&packet, int(frame.size())), "av_new_packet"); !made)
        return std::unexpected(MediaError::from(made.error()));
    std::memcpy(packet.data, frame.data(), frame.size());
    packet.pts = sample_time;
    const int sent = avcodec_send_packet(decoder.context_.get(), &packet);
    av_packet_unref(&packet);
    if (sent < 0) return std::unexpected(MediaError::from(AvError{"avcodec_send_packet", sent}));
    for (;;) {
        auto picture = make_frame();
        if (!picture) return std::unexpected(MediaError::from(picture.error()));
        const int got = avcodec_receive_frame(decoder.context_.get(), picture->get());
        if (got == AVERROR(EAGAIN)) break;
        if (got < 0) return std::unexpected(MediaError::from(AvError{"avcodec_receive_frame", got}));
        pictures.push_back(std::move(*picture));
    }
    return pictures;
}

MediaResult<PictureSize> read_decoded_frame(const AVFrame& picture, std::vector<std::uint8_t>& rgba) {
    const auto format = AVPixelFormat(picture.format);
    if (picture.width <= 0 || picture.height <= 0 || picture.linesize[0] <= 0)
        return media_error(frame_too_small_text);
    const auto width = std::uint32_t(picture.width), height = std::uint32_t(picture.height);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        const char* name = av_get_pix_fmt_name(format);
        return media_error(std::string("the decoder gave pictures in ") + (name ? name : "an unknown format") +
                           ", not YUV 4:2:0");
    }
    if (picture.linesize[1] <= 0 || picture.linesize[1] != picture.linesize[2])
        return media_error(frame_too_small_text);
    const PlanarYuv planes{plane(picture, 0), plane(picture, 1), plane(picture, 2), std::uint32_t(picture.linesize[0]),
                           std::uint32_t(picture.linesize[1]), height};
    if (!yuv420p_to_rgba(planes, width, height, rgba)) return media_error(frame_too_small_text);
    return PictureSize{width & ~1u, height & ~1u};
}

}  // namespace bv::media
