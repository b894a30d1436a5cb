#pragma once
// The one RAII layer over libavcodec, libavutil and libswscale: owning handles
// that free what the libraries allocate, and their error codes as values.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace bv::media {

// A failed library call: the call's name and its AVERROR code.
struct AvError {
    const char* call = "";
    int code = 0;  // negative AVERROR, 0 when the call gave no code (e.g. a null result)

    // "avcodec_open2: Invalid argument", or the call alone when there is no code.
    std::string display() const;
    friend bool operator==(const AvError&, const AvError&) = default;
};

template <typename T>
using AvResult = std::expected<T, AvError>;

// `rc` of a call as a value: nothing for >= 0, the error for < 0.
AvResult<void> av_check(int rc, const char* call);

namespace detail {
struct CodecContextFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};
struct ParserFree {
    void operator()(AVCodecParserContext* p) const noexcept { av_parser_close(p); }
};
}  // namespace detail

using CodecContextPtr = std::unique_ptr<AVCodecContext, detail::CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, detail::FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, detail::PacketFree>;
using SwsContextPtr = std::unique_ptr<SwsContext, detail::SwsFree>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, detail::ParserFree>;

// Options handed to avcodec_open2 and the like; whatever the call leaves
// unused stays here and is freed with it.
class AvDictionary {
public:
    AvDictionary() = default;
    AvDictionary(const AvDictionary&) = delete;
    AvDictionary& operator=(const AvDictionary&) = delete;
    AvDictionary(AvDictionary&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
    AvDictionary& operator=(AvDictionary&& o) noexcept;
    ~AvDictionary() { av_dict_free(&d_); }

    AvResult<void> set(const char* key, const char* value);
    AvResult<void> set(const char* key, long long value);
    const char* get(const char* key) const;
    int count() const { return av_dict_count(d_); }
    // For calls that take AVDictionary** and may replace it.
    AVDictionary** out() { return &d_; }

private:
    AVDictionary* d_ = nullptr;
};

AvResult<FramePtr> make_frame();
AvResult<PacketPtr> make_packet();
// A frame that owns a buffer of `format` at `width` x `height`.
AvResult<FramePtr> make_frame(AVPixelFormat format, int width, int height);
// The codec by name ("libx264") or id; not built into the library is an error.
AvResult<const AVCodec*> find_encoder(const char* name);
AvResult<const AVCodec*> find_decoder(AVCodecID id);
AvResult<CodecContextPtr> make_codec_context(const AVCodec& codec);

// Takes the libraries' own log lines (libavcodec's, and libx264's through
// it) at warning level and above while it lives, instead of their standard
// error; the most recent of several takes them, and without one they go
// where the libraries send them by default. Each line comes whole, without
// its line feed, on whichever thread logged it; once the destructor has
// returned the function is never called again. The libraries have one log
// per process: the first sink installs a forwarder that stays.
class AvLogSink {
public:
    using Line = std::function<void(std::string_view line)>;
    explicit AvLogSink(Line line);
    ~AvLogSink();
    AvLogSink(const AvLogSink&) = delete;
    AvLogSink& operator=(const AvLogSink&) = delete;

private:
    std::uint64_t id_;
};

}  // namespace bv::media
