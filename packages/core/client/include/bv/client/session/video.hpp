#pragma once
// The controller's video path of one session: a task that reads the host's
// video chunks and reassembles frames, a task that writes feedback to the
// host, and the thread "bv-video" that decodes each frame, publishes its
// picture into the session's Screen, acknowledges every frame and reports
// "video" and "status" session events. All three end by themselves once
// the video stream ends.
//
// Both channels between them are bounded. A host keeps at most three frames
// unacknowledged, so the frame channel holds three: an honest host never
// fills it; a host that ignores its credits finds the reader waiting for
// the decoder, so the stream stops being read and the transport's flow
// control holds the host back. Memory stays bounded by the channel, one
// frame in reassembly and one in the decoder.

#include <bv/client/session/event.hpp>
#include <bv/lan/direct_flow.hpp>
#include <bv/media/screen.hpp>
#include <bv/runtime/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace bv::client {

inline constexpr std::size_t video_frame_queue_size = 3;
inline constexpr std::size_t video_feedback_queue_size = 16;
// The decoder's first allocations; the stream's own size wins.
inline constexpr std::uint32_t decoder_initial_width = 1920;
inline constexpr std::uint32_t decoder_initial_height = 1080;


// Starts a thread running `body`; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Spawns the reader and feedback tasks on `rt` and starts "bv-video" with
// the Screen reference and the event sink. When the thread cannot start,
// a "status" event says so and the tasks end at once.
void start_video_decoder(lan::VideoStream stream, media::ScreenRef screen, SessionEventSink events,
                         runtime::Runtime& rt = runtime::shared_runtime(), ThreadStarter start_thread = {});

// The rates of a "video" report over a span of `seconds`: frames per
// second to the nearest tenth, kbit/s to the nearest whole number.
struct VideoRates {
    double fps = 0;
    double kbps = 0;
    friend bool operator==(const VideoRates&, const VideoRates&) = default;
};
VideoRates video_rates(std::uint32_t frames, std::uint64_t bytes, double seconds);

// The decoder's "video" event.
session_event::Video video_event(std::uint32_t width, std::uint32_t height, VideoRates rates);

// The "status" of a controller without the decoder.
inline constexpr std::string_view no_decoder_text = "No video: FFmpeg's H.264 decoder is not available on this computer.";

}  // namespace bv::client
