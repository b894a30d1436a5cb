#pragma once
// BGRA pictures to NV12, BT.709 limited range, and the ring of 8 NV12 frames
// that new pictures go into. The converter is our own: libswscale, set to the
// same colour details, takes several times as long (see the benchmark).

#include <array>
#include <cstdint>
#include <functional>

#include "bv/media/av.hpp"
#include "bv/media/error.hpp"

namespace bv::media {

class Nv12Converter {
public:
    // Even width and height of at least 2.
    static MediaResult<Nv12Converter> create(int width, int height);
    // `bgra` holds `height` rows of `stride` bytes; the alpha byte is ignored,
    // so a picture with alpha 0 (as the X server leaves it) counts as opaque.
    MediaResult<void> convert(const std::uint8_t* bgra, int stride, AVFrame& nv12) const;
    // Only a part of the picture: `bgra` holds the region's rows, which go
    // to their place in `nv12`; the rest of `nv12` stays. Every side even.
    struct Region {
        int left = 0, top = 0, width = 0, height = 0;
    };
    MediaResult<void> convert_region(const std::uint8_t* bgra, int stride, AVFrame& nv12, const Region& region) const;
    int width() const { return width_; }
    int height() const { return height_; }

private:
    Nv12Converter(int w, int h) : width_(w), height_(h) {}
    int width_ = 0;
    int height_ = 0;
};

// A slot is written again only after 8 further pictures.
class Nv12Ring {
public:
    static constexpr unsigned size = 8;
    static MediaResult<Nv12Ring> create(int width, int height);
    unsigned next_slot() const { return next_; }
    // The frame of the next slot, ready to be written; the slot after it
    // becomes next.
    MediaResult<std::reference_wrapper<AVFrame>> take(unsigned& slot);
    const AVFrame& frame(unsigned slot) const { return *frames_[slot]; }

private:
    std::array<FramePtr, size> frames_;
    unsigned next_ = 0;
};

}  // namespace bv::media
