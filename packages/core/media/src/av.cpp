/*
 * Wraps FFmpeg's C calls so that failures come back as values and allocations as owning pointers,
 * and routes the library's log to sinks. A failing call becomes an AvError holding the call's name
 * and code, through av_check or a null test. The sinks share one locked, process-wide list:
 * creating an AvLogSink appends to it, and the log callback hands a finished line to the newest
 * one.
 */
#include "bv/media/av.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <list>
#include <mutex>
#include <utility>

namespace bv::media {

namespace {

struct LogSinks {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::list<std::pair<std::uint64_t, AvLogSink::Line>> sinks;  // the newest last
};

LogSinks& log_sinks() {
    // Never destroyed: library threads may log during exit.
    static auto* sinks = new LogSinks;
    return *sinks;
}

// A line that is longer is passed on in parts.
constexpr std::size_t log_line_limit = 1024;

void forward_log(void* object, int level, const char* format, va_list args) {
    // A message may come in pieces; each thread gathers its own up to the
    // line feed.
    thread_local std::string pending;
    thread_local int print_prefix = 1;
    {
        auto& sinks = log_sinks();
        std::unique_lock lock(sinks.mutex);
        if (sinks.sinks.empty()) {
            lock.unlock();
            av_log_default_callback(object, level, format, args);
            return;
        }
    }
    // Higher levels are less severe, so info and debug messages stop here even when the library's
    // own level would let them through.
    if (level > AV_LOG_WARNING || level > av_log_get_level()) return;
    char part[log_line_limit];
    va_list copy;
    va_copy(copy, args);
    // print_prefix carries over between calls, so the prefix goes at the start of a line and not
    // before each piece of it.
    av_log_format_line2(object, level, format, copy, part, sizeof part, &print_prefix);
    va_end(copy);
    pending += part;
    if (!pending.ends_with('\n') && pending.size() < log_line_limit) return;
    std::string line = std::exchange(pending, {});
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    auto& sinks = log_sinks();
    // Locked again because the last sink may have gone while the text was formatted. The sink runs
    // under this lock, so its destructor waits for a running call; a sink must not log through
    // FFmpeg or create or destroy an AvLogSink, which would lock the same mutex twice.
    std::lock_guard lock(sinks.mutex);
    if (!sinks.sinks.empty()) sinks.sinks.back().second(line);
}

}  // namespace

AvLogSink::AvLogSink(Line line) {
    auto& sinks = log_sinks();
    std::lock_guard lock(sinks.mutex);
    // Installed once, with the first sink, and left in place: with the list empty it falls back to
    // FFmpeg's default.
    static const bool installed = [] {
        av_log_set_callback(forward_log);
        return true;
    }();
    (void)installed;
    id_ = sinks.next++;
    sinks.sinks.emplace_back(id_, std::move(line));
}

AvLogSink::~AvLogSink() {
    auto& sinks = log_sinks();
    std::lock_guard lock(sinks.mutex);
    // Found by id, since sinks may end in any order.
    sinks.sinks.remove_if([this](const auto& entry) { return entry.first == id_; });
}

std::string AvError::display() const {
    // A zero code marks an error without an FFmpeg code, so there is nothing to look up.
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

// The text belongs to the dictionary and is gone once the entry is replaced or the dictionary
// freed; null means the key is absent.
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

// av_frame_get_buffer reads the format and size from the frame, so they are set before it.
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
