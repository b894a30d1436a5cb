#include <bv/media/nv12.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

namespace bv::media {

namespace {

static_assert(std::endian::native == std::endian::little, "pixels are packed as little-endian words");

inline std::uint32_t channel(std::int32_t value) { return std::uint32_t(std::clamp(value >> 8, 0, 255)); }

// One output row, a pixel pair per step. Written as plain integer
// arithmetic on 32-bit lanes with one packed word stored per pixel, so that
// the compiler vectorises the loop: two luma loads, one U and one V load
// (`step` apart in memory: 1 for planes, 2 for the interleaved plane).
template <std::size_t step>
[[gnu::always_inline]] inline void convert_row(const std::uint8_t* __restrict y, const std::uint8_t* __restrict u,
                        const std::uint8_t* __restrict v, std::uint8_t* __restrict out, std::uint32_t pairs) {
    for (std::uint32_t j = 0; j < pairs; ++j) {
        const std::int32_t d = std::int32_t(u[j * step]) - 128;
        const std::int32_t e = std::int32_t(v[j * step]) - 128;
        const std::int32_t r = 459 * e - 4640;
        const std::int32_t g = -55 * d - 136 * e - 4640;
        const std::int32_t b = 541 * d - 4640;
        const std::int32_t l0 = 298 * std::int32_t(y[2 * j]);
        const std::int32_t l1 = 298 * std::int32_t(y[2 * j + 1]);
        const std::uint32_t p0 = channel(l0 + r) | channel(l0 + g) << 8 | channel(l0 + b) << 16 | 0xff000000u;
        const std::uint32_t p1 = channel(l1 + r) | channel(l1 + g) << 8 | channel(l1 + b) << 16 | 0xff000000u;
        std::memcpy(out + 8 * std::size_t(j), &p0, 4);
        std::memcpy(out + 8 * std::size_t(j) + 4, &p1, 4);
    }
}

struct Planes {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::size_t y_stride, chroma_stride;
};

template <std::size_t step>
[[gnu::always_inline]] inline void convert(const Planes& p, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
    for (std::uint32_t row = 0; row < h; ++row) {
        const std::size_t c = std::size_t(row / 2) * p.chroma_stride;
        convert_row<step>(p.y + std::size_t(row) * p.y_stride, p.u + c, p.v + c, out + std::size_t(row) * w * 4, w / 2);
    }
}

// Built for AVX2 and for the baseline, chosen at the first call. (Not as
// target clones: their load-time resolvers run before a sanitizer's
// runtime is up.)
template <std::size_t step>
[[gnu::target("avx2")]] void convert_avx2(const Planes& p, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
    convert<step>(p, w, h, out);
}
template <std::size_t step>
void convert_baseline(const Planes& p, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
    convert<step>(p, w, h, out);
}
template <std::size_t step>
void convert_any(const Planes& p, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        convert_avx2<step>(p, w, h, out);
    else
        convert_baseline<step>(p, w, h, out);
}

// Exactly w x h x 4 bytes; a buffer of the right size is reused as it is.
std::uint8_t* prepare(std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
    rgba.resize(std::size_t(w) * h * 4);
    return rgba.data();
}

}  // namespace

bool nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t stride, std::uint32_t rows, std::uint32_t width,
                  std::uint32_t height, std::vector<std::uint8_t>& rgba) {
    const std::uint32_t w = width & ~1u;
    const std::uint32_t h = height & ~1u;
    if (w == 0 || w > stride || h == 0 || h > rows) return false;
    if (nv12.size() < std::size_t(stride) * (std::size_t(rows) + height / 2)) return false;
    const auto* chroma = nv12.data() + std::size_t(stride) * rows;
    convert_any<2>(Planes{nv12.data(), chroma, chroma + 1, stride, stride}, w, h, prepare(rgba, w, h));
    return true;
}

bool yuv420p_to_rgba(const PlanarYuv& picture, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& rgba) {
    const std::uint32_t w = width & ~1u;
    const std::uint32_t h = height & ~1u;
    if (w == 0 || w > picture.y_stride || w / 2 > picture.chroma_stride || h == 0 || h > picture.rows) return false;
    const std::size_t chroma_length = std::size_t(picture.chroma_stride) * (height / 2);
    if (picture.y.size() < std::size_t(picture.y_stride) * picture.rows || picture.u.size() < chroma_length ||
        picture.v.size() < chroma_length)
        return false;
    convert_any<1>(Planes{picture.y.data(), picture.u.data(), picture.v.data(), picture.y_stride, picture.chroma_stride},
                   w, h, prepare(rgba, w, h));
    return true;
}

}  // namespace bv::media
