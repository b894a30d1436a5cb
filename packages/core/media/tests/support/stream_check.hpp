#pragma once
// Checks of an encoded stream: libavcodec's H.264 decoder, the NAL unit
// types of an access unit, and PSNR of luma planes.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bv/media/av.hpp"

namespace bv::media::testing {

class Decoder {
public:
    Decoder();
    // One access unit; the decoded picture, or nothing while the decoder
    // holds it back. Aborts on a decoding error.
    std::optional<FramePtr> decode(const std::vector<std::uint8_t>& au);

private:
    CodecContextPtr ctx_;
    PacketPtr packet_;
};

// Whether the access unit holds an IDR slice (NAL unit type 5).
bool has_idr(const std::vector<std::uint8_t>& au);

// PSNR of a luma plane against expected values per pixel.
double luma_psnr(const AVFrame& frame, const std::function<std::uint8_t(int x, int y)>& expected);

}  // namespace bv::media::testing
