#pragma once
// YUV 4:2:0 to RGBA, BT.709 limited range in integers: for luma Y and the
// pixel pair's D = U - 128 and E = V - 128,
//   R = (298 Y + 459 E - 4640) >> 8
//   G = (298 Y -  55 D - 136 E - 4640) >> 8
//   B = (298 Y + 541 D - 4640) >> 8
// each clamped to 0..255, A = 255 (-4640 is -16 x 298 + 128: the luma
// offset and the rounding). Odd widths and heights are rounded down to even.
// The output is exactly w x h x 4 bytes, R, G, B, A, rows without padding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bv::media {

// NV12: `rows` luma rows of `stride` bytes, then the interleaved U/V plane,
// one row per two luma rows. False, leaving `rgba` untouched, when the even
// width is 0 or above the stride, the even height is 0 or above the rows,
// or the bytes are fewer than stride x (rows + height / 2).
bool nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t stride, std::uint32_t rows, std::uint32_t width,
                  std::uint32_t height, std::vector<std::uint8_t>& rgba);

// The same arithmetic on three planes, as a software decoder hands them out.
// Each span reaches from its plane's first byte to the end of its buffer.
struct PlanarYuv {
    std::span<const std::uint8_t> y, u, v;
    std::uint32_t y_stride = 0;
    std::uint32_t chroma_stride = 0;  // of U and of V
    std::uint32_t rows = 0;           // luma rows in the planes
};
// False, leaving `rgba` untouched, under the rules of nv12_to_rgba: the
// even width above a stride (half of it for the chroma stride), or a plane
// shorter than its rows (luma: stride x rows; chroma: stride x height / 2).
bool yuv420p_to_rgba(const PlanarYuv& picture, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& rgba);

}  // namespace bv::media
