/*
 * Turns a premultiplied ARGB cursor picture into straight RGBA bytes with its size and hotspot.
 * Bad sizes, a hotspot outside the picture or too few pixels give no update, while a picture
 * without a single visible pixel gives CursorHidden.
 */
#include "bv/media/cursor.hpp"

#include <algorithm>

namespace bv::media {

std::optional<CursorUpdate> cursor_from_argb(std::uint32_t width, std::uint32_t height, std::uint32_t hotspot_x,
                                             std::uint32_t hotspot_y, std::span<const std::uint32_t> argb) {
    if (width == 0 || height == 0 || width > max_cursor_side || height > max_cursor_side) return std::nullopt;
    if (hotspot_x >= width || hotspot_y >= height) return std::nullopt;
    // Widened before multiplying; the side limit checked above also keeps the later casts to 16
    // bits in range.
    const std::size_t count = std::size_t(width) * height;
    if (argb.size() < count) return std::nullopt;

    CursorShape shape{std::vector<std::uint8_t>(count * 4), std::uint16_t(hotspot_x), std::uint16_t(hotspot_y),
                      std::uint16_t(width), std::uint16_t(height)};
    bool visible = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t p = argb[i];
        const std::uint32_t a = p >> 24;
        if (a == 0) continue;  // stays (0, 0, 0, 0)
        visible = true;
        // Premultiplied to straight, rounded; a colour above its alpha is
        // not premultiplied properly and saturates.
        auto straight = [a](std::uint32_t c) { return std::uint8_t(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a)); };
        std::uint8_t* out = &shape.rgba[i * 4];
        // With a = 128, a stored 64 becomes (64 x 255 + 64) / 128 = 128.
        out[0] = straight((p >> 16) & 0xFF);
        out[1] = straight((p >> 8) & 0xFF);
        out[2] = straight(p & 0xFF);
        out[3] = std::uint8_t(a);
    }
    if (!visible) return CursorHidden{};
    return shape;
}

}  // namespace bv::media
