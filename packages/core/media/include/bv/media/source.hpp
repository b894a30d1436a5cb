#pragma once
// The host's video source: one thread "video-source" that captures a monitor,
// converts and encodes it, paced by frame credits and the encoder's input
// credits, and reports through an event sink.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bv/media/capture.hpp"
#include "bv/media/channel.hpp"
#include "bv/media/error.hpp"
#include "bv/media/source_core.hpp"

namespace bv::media {

// kind 0: one more frame credit; 1: key frame next; 2: bitrate (payload
// kbit/s); 3: stop; 4: encoder event (payload the event type).
struct SourceCommand {
    std::uint32_t kind = 0;
    std::uint32_t payload = 0;
};

struct SourceStarted {
    std::string adapter;
    std::string encoder;
    std::vector<std::string> refused;
    double refresh_hz = 60;
    Rect monitor;
    std::uint32_t width = 0, height = 0;
    bool fine_timer = false;
};

struct SourceFrame {
    std::vector<std::uint8_t> data;
    std::uint64_t time_us = 0;        // capture moment since the source started
    std::uint64_t present_time = 0;   // the picture's present time; 0 for a repeat
    std::int64_t captured_at = 0;     // clock ticks
    std::int64_t encoded_at = 0;      // clock ticks
    bool key_frame = false;
    bool refine = false;
};

struct SourceFailed {
    std::string text;
};

using SourceEvent = std::variant<SourceStarted, SourceFrame, SourceFailed>;
// Runs on the video-source thread.
using SourceEventSink = std::function<void(SourceEvent)>;

// The source's clock: monotonic nanoseconds unless a caller gives another.
struct SourceClock {
    std::function<std::int64_t()> now;
    std::int64_t frequency = 1'000'000'000;
    static SourceClock monotonic();
};

class SourceHandle {
public:
    SourceHandle(SourceHandle&&) noexcept = default;
    SourceHandle& operator=(SourceHandle&&) noexcept;
    // Stops the source and waits until it has ended, encoder included.
    ~SourceHandle();

    // Each says whether the command was queued; not once the thread ended.
    bool next_frame() const { return send({0, 0}); }
    bool key_frame() const { return send({1, 0}); }
    bool set_bitrate(std::uint32_t kbps) const { return send({2, kbps}); }
    bool send(SourceCommand c) const { return sender_.send(c); }

private:
    friend MediaResult<SourceHandle> start_video_source(SourceSettings, SourceEventSink, SourceClock);
    SourceHandle(Channel<SourceCommand>::Sender s, std::thread t) : sender_(std::move(s)), thread_(std::move(t)) {}
    void stop();
    Channel<SourceCommand>::Sender sender_;
    std::thread thread_;
};

// Settings from the environment with `display` and `fps` replaced.
MediaResult<SourceHandle> start_video_source(std::uint32_t fps, unsigned display, SourceEventSink sink);
MediaResult<SourceHandle> start_video_source(SourceSettings settings, SourceEventSink sink,
                                             SourceClock clock = SourceClock::monotonic());

}  // namespace bv::media
