#pragma once
// H.264 encoding with libx264 behind libavcodec, run the way an asynchronous
// hardware encoder runs: it asks for input (event 601) and says when output is
// ready (event 602); its events reach the caller through a thread of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bv/media/av.hpp"
#include "bv/media/error.hpp"

namespace bv::media {

inline constexpr std::uint32_t event_need_input = 601;
inline constexpr std::uint32_t event_have_output = 602;

enum class RateControl { ConstantBitrate = 0, PeakConstrained = 1, Unconstrained = 2 };

// "cbr" and "vbr" exactly; anything else or nothing is peak-constrained.
RateControl rate_control_from(std::optional<std::string_view> bv_rc);

struct EncoderSettings {
    std::uint32_t width = 0, height = 0;
    std::uint32_t fps = 60;
    std::uint32_t kbps = 500;
    std::uint32_t keyframe_secs = 10;
    RateControl rate_control = RateControl::PeakConstrained;
    bool debug_bitrate = false;  // BV_DEBUG_BITRATE present
};

// The bitrate a kbit/s request sets, in bit/s: at least 100 kbit/s.
std::uint32_t requested_bits_per_second(std::uint32_t kbps);

// Frames between key frames: fps x max(keyframe_secs, 1).
std::uint32_t gop_size(std::uint32_t fps, std::uint32_t keyframe_secs);

// The encoder's rate settings for a bitrate (bit/s): mean, peak and the VBV
// buffer that bounds how long an old rate lingers.
struct RateSettings {
    std::int64_t bit_rate = 0, max_rate = 0, buffer_bits = 0;
    friend bool operator==(const RateSettings&, const RateSettings&) = default;
};
RateSettings rate_settings(RateControl mode, std::uint32_t bits_per_second, std::uint32_t fps);

struct EncodedFrame {
    std::vector<std::uint8_t> data;
    std::int64_t sample_time = 0;  // 100 ns units, as given with the input
    bool key_frame = false;        // an IDR frame
};

class H264Encoder {
public:
    // Receives each event type on the thread "h264-encoder-events"; false
    // when nobody listens any more, which ends that thread.
    using EventSink = std::function<bool(std::uint32_t)>;

    struct Created;
    // Opening the encoder blocks for a while: call it on a thread of its own.
    static MediaResult<Created> create(const EncoderSettings& settings, EventSink events);
    H264Encoder(H264Encoder&&) noexcept;
    H264Encoder& operator=(H264Encoder&&) noexcept;
    // Shuts the encoder down: pending input and output are dropped.
    ~H264Encoder();

    const std::string& name() const;
    std::uint32_t input_credits() const;

    // Submits one NV12 frame (copied before the call returns), with its
    // sample time and duration in 100 ns units. Without an input credit it
    // still submits; the credits stay at 0.
    MediaResult<void> encode(const AVFrame& nv12, std::int64_t sample_time, std::int64_t duration);
    // 601 raises the input credits; 602 pulls one output (nothing when none
    // is ready); other types do nothing.
    MediaResult<std::optional<EncodedFrame>> handle_event(std::uint32_t type);
    // At least 100 kbit/s; takes effect from the next frame.
    MediaResult<void> set_bitrate(std::uint32_t kbps);
    // The next submitted frame becomes an IDR frame.
    void force_key_frame();

private:
    struct State;
    explicit H264Encoder(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

struct H264Encoder::Created {
    H264Encoder encoder;
    std::vector<std::string> refused;  // labels of settings the encoder did not take
};

}  // namespace bv::media
