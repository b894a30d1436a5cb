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

// A rectangle of BGRA rows and where its NV12 goes: `y` and `uv` point at
// the rectangle's first luma and chroma bytes.
struct Picture {
    const std::uint8_t* bgra;
    int stride, width, height;
    std::uint8_t* y;
    int y_stride;
    std::uint8_t* uv;
    int uv_stride;
};

[[gnu::always_inline]] inline void convert_rows(const Picture& p) {
    for (int y = 0; y < p.height; y += 2) {
        const std::uint8_t* top = p.bgra + std::ptrdiff_t(y) * p.stride;
        const std::uint8_t* bottom = top + p.stride;
        luma_row(top, p.y + std::ptrdiff_t(y) * p.y_stride, p.width);
        luma_row(bottom, p.y + std::ptrdiff_t(y + 1) * p.y_stride, p.width);
        chroma_row(top, bottom, p.uv + std::ptrdiff_t(y / 2) * p.uv_stride, p.width);
    }
}

// Built for AVX2 and for the baseline, chosen at the first call (not as
// target clones, whose load-time resolvers run before a sanitizer's runtime
// is up).
[[gnu::target("avx2")]] void convert_avx2(const Picture& p) { convert_rows(p); }
void convert_baseline(const Picture& p) { convert_rows(p); }

void convert_any(const Picture& p) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) convert_avx2(p);
    else convert_baseline(p);
}

}  // namespace

MediaResult<Nv12Converter> Nv12Converter::create(int width, int height) {
    if (width < 2 || height < 2 || width % 2 || height % 2)
        return media_error("the picture size " + std::to_string(width) + "x" + std::to_string(height) +
                           " is not even");
    return Nv12Converter(width, height);
}

MediaResult<void> Nv12Converter::convert(const std::uint8_t* bgra, int stride, AVFrame& nv12) const {
    return convert_region(bgra, stride, nv12, Region{0, 0, width_, height_});
}

MediaResult<void> Nv12Converter::convert_region(const std::uint8_t* bgra, int stride, AVFrame& nv12,
                                                const Region& r) const {
    if (nv12.width != width_ || nv12.height != height_ || nv12.format != AV_PIX_FMT_NV12)
        return media_error("the NV12 frame does not match the converter");
    if (r.left < 0 || r.top < 0 || r.width < 0 || r.height < 0 || (r.left | r.top | r.width | r.height) & 1 ||
        r.left + r.width > width_ || r.top + r.height > height_)
        return media_error("the region is not an even part of the picture");
    convert_any(Picture{bgra, stride, r.width, r.height,
                        nv12.data[0] + std::ptrdiff_t(r.top) * nv12.linesize[0] + r.left, nv12.linesize[0],
                        nv12.data[1] + std::ptrdiff_t(r.top / 2) * nv12.linesize[1] + r.left, nv12.linesize[1]});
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
