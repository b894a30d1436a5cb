#pragma once
// Drives an H264Encoder the way the video source does (input on a credit,
// output on an event), without a source thread, and makes moving test
// pictures for it.

#include <cstdint>
#include <vector>

#include "bv/media/channel.hpp"
#include "bv/media/encoder.hpp"

namespace bv::media::testing {

class EncoderRun {
public:
    explicit EncoderRun(const EncoderSettings& s);
    H264Encoder& encoder() { return *encoder_; }
    const std::vector<std::string>& refused() const { return refused_; }
    // Waits for an input credit, then submits.
    void submit(const AVFrame& nv12, std::int64_t sample_time, std::int64_t duration);
    // Waits until `count` outputs have come in all; all of them so far.
    const std::vector<EncodedFrame>& wait_outputs(std::size_t count);

private:
    void handle_next();
    Channel<std::uint32_t>::Receiver events_;
    std::optional<H264Encoder> encoder_;
    std::vector<std::string> refused_;
    std::vector<EncodedFrame> outputs_;
};

// Frame k of a moving picture: blocks that scroll, and a band of fresh
// detail each frame, so that the encoder has real work at any bitrate.
void moving_picture(AVFrame& nv12, int k);

}  // namespace bv::media::testing
