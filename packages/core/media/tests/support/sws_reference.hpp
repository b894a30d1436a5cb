#pragma once
// BGRA to NV12 by libswscale, set to BT.709 limited range: the reference that
// our converter is checked and timed against.

#include <cstdint>

#include "bv/media/av.hpp"

namespace bv::media::testing {

class SwsReference {
public:
    SwsReference(int width, int height);  // aborts when the library refuses
    void convert(const std::uint8_t* bgra, int stride, AVFrame& nv12) const;

private:
    SwsContextPtr sws_;
    int height_;
};

}  // namespace bv::media::testing
