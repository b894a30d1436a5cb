#pragma once
// Where a video frame is on its way from the screen to the controller's
// Screen, for a latency budget: each stage reports (stage, frame, moment) to
// one hook that a benchmark sets. No hook, no cost beyond one relaxed load;
// nothing of this goes on the wire. A frame is named by its capture time in
// microseconds since its source started, the timestamp its chunks carry.

#include <atomic>
#include <cstdint>

namespace bv::media {

enum class Stage : std::uint8_t {
    damage_seen,      // the source learnt of drawing
    captured,         // the image of the screen is in memory
    converted,        // ... and converted to NV12
    submitted,        // handed to the encoder
    encoder_input,    // the encoder's worker took it
    encoder_output,   // the encoder gave its packet
    source_sent,      // the source thread gave the frame to its sink
    host_took,        // the host's video loop took the frame
    transport_took,   // the transport accepted the frame's bytes
    frame_read,       // the controller has every byte of the frame
    decoder_took,     // the decoder thread took it
    decoded,          // the decoder gave the picture
    rgba_converted,   // converted to RGBA, about to be published
    count
};

// Monotonic nanoseconds, the clock of std::chrono::steady_clock here.
using StageHook = void (*)(Stage stage, std::uint64_t frame_us, std::int64_t at_ns);

namespace detail {
inline std::atomic<StageHook> stage_hook{nullptr};
std::int64_t stage_clock_ns();
}  // namespace detail

// For benchmarks: every stage from now on goes to `hook` (nullptr: none).
inline void set_stage_hook(StageHook hook) { detail::stage_hook.store(hook, std::memory_order_release); }
inline bool stages_watched() { return detail::stage_hook.load(std::memory_order_relaxed) != nullptr; }

// The moment for a later stamp; 0 when nobody watches, so that nothing reads a clock then.
inline std::int64_t stage_now() { return stages_watched() ? detail::stage_clock_ns() : 0; }

inline void stamp_stage(Stage stage, std::uint64_t frame_us, std::int64_t at_ns) {
    if (auto hook = detail::stage_hook.load(std::memory_order_acquire); hook && at_ns != 0)
        hook(stage, frame_us, at_ns);
}
inline void stamp_stage(Stage stage, std::uint64_t frame_us) {
    if (auto hook = detail::stage_hook.load(std::memory_order_acquire))
        hook(stage, frame_us, detail::stage_clock_ns());
}

}  // namespace bv::media
