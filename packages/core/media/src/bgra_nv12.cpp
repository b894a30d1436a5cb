#include "bv/media/bgra_nv12.hpp"

#include <cstring>

namespace bv::media {

namespace {

// BT.709 in 16-bit fixed point, scaled to limited range (Y 16..235 from
// 219/255, U and V 16..240 from 224/255). Each chroma row sums to 0.
constexpr int yr = 11966, yg = 40254, yb = 4064;
constexpr int ur = -6596, ug = -22189, ub = 28785;
constexpr int vr = 28784, vg = -26145, vb = -2639;

// Pixels are read as 32-bit words (B in the low byte on this little-endian
// target), which the compiler turns into wide vector code.
std::uint32_t pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

[[gnu::always_inline]] inline void luma_row(const std::uint8_t* __restrict bgra, std::uint8_t* __restrict y, int width) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t p = pixel(bgra + 4 * x);
        int b = int(p & 0xff), g = int((p >> 8) & 0xff), r = int((p >> 16) & 0xff);
        y[x] = std::uint8_t((yr * r + yg * g + yb * b + (16 << 16) + (1 << 15)) >> 16);
    }
}

// U and V of each 2x2 block from the mean of its four pixels.
[[gnu::always_inline]] inline void chroma_row(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
                std::uint8_t* __restrict uv, int width) {
    for (int x = 0; x < width / 2; ++x) {
        std::uint32_t p0 = pixel(top + 8 * x), p1 = pixel(top + 8 * x + 4);
        std::uint32_t p2 = pixel(bottom + 8 * x), p3 = pixel(bottom + 8 * x + 4);
        // Per channel sums of four bytes fit in 10 bits: add the words split
        // into even and odd channels, 16 bits apart.
        std::uint32_t even = (p0 & 0xff00ff) + (p1 & 0xff00ff) + (p2 & 0xff00ff) + (p3 & 0xff00ff);
        std::uint32_t odd = ((p0 >> 8) & 0xff) + ((p1 >> 8) & 0xff) + ((p2 >> 8) & 0xff) + ((p3 >> 8) & 0xff);
        int b = int(even & 0xffff), r = int(even >> 16), g = int(odd);
        uv[2 * x] = std::uint8_t((ur * r + ug * g + ub * b + (128 << 18) + (1 << 17)) >> 18);
        uv[2 * x + 1] = std::uint8_t((vr * r + vg * g + vb * b + (128 << 18) + (1 << 17)) >> 18);
    }
}

struct Picture {
    const std::uint8_t* bgra;
    int stride, width, height;
};

[[gnu::always_inline]] inline void convert_rows(const Picture& p, AVFrame& nv12) {
    for (int y = 0; y < p.height; y += 2) {
        const std::uint8_t* top = p.bgra + std::ptrdiff_t(y) * p.stride;
        const std::uint8_t* bottom = top + p.stride;
        luma_row(top, nv12.data[0] + std::ptrdiff_t(y) * nv12.linesize[0], p.width);
        luma_row(bottom, nv12.data[0] + std::ptrdiff_t(y + 1) * nv12.linesize[0], p.width);
        chroma_row(top, bottom, nv12.data[1] + std::ptrdiff_t(y / 2) * nv12.linesize[1], p.width);
    }
}

// Built for AVX2 and for the baseline, chosen at the first call (not as
// target clones, whose load-time resolvers run before a sanitizer's runtime
// is up).
[[gnu::target("avx2")]] void convert_avx2(const Picture& p, AVFrame& nv12) { convert_rows(p, nv12); }
void convert_baseline(const Picture& p, AVFrame& nv12) { convert_rows(p, nv12); }

}  // namespace

MediaResult<Nv12Converter> Nv12Converter::create(int width, int height) {
    if (width < 2 || height < 2 || width % 2 || height % 2)
        return media_error("the picture size " + std::to_string(width) + "x" + std::to_string(height) +
                           " is not even");
    return Nv12Converter(width, height);
}

MediaResult<void> Nv12Converter::convert(const std::uint8_t* bgra, int stride, AVFrame& nv12) const {
    if (nv12.width != width_ || nv12.height != height_ || nv12.format != AV_PIX_FMT_NV12)
        return media_error("the NV12 frame does not match the converter");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    Picture p{bgra, stride, width_, height_};
    if (avx2) convert_avx2(p, nv12);
    else convert_baseline(p, nv12);
    return {};
}

MediaResult<Nv12Ring> Nv12Ring::create(int width, int height) {
    Nv12Ring ring;
    for (auto& f : ring.frames_) {
        auto made = lift(make_frame(AV_PIX_FMT_NV12, width, height));
        if (!made) return std::unexpected(made.error());
        f = std::move(*made);
    }
    return ring;
}

MediaResult<std::reference_wrapper<AVFrame>> Nv12Ring::take(unsigned& slot) {
    slot = next_;
    next_ = (next_ + 1) % size;
    // An encoder still holding this slot's picture keeps its own buffer.
    if (auto ok = lift(av_check(av_frame_make_writable(frames_[slot].get()), "av_frame_make_writable")); !ok)
        return std::unexpected(ok.error());
    return std::ref(*frames_[slot]);
}

}  // namespace bv::media
