#include <bv/net/input_geometry.hpp>

#include <algorithm>

namespace bv::net {

DesktopPoint desktop_point(const InputGeometry& geometry, std::uint16_t x, std::uint16_t y) {
    const std::int64_t w = std::max<std::uint32_t>(geometry.frame_width, 1);
    const std::int64_t h = std::max<std::uint32_t>(geometry.frame_height, 1);
    const std::int64_t px = std::min<std::int64_t>(x, w - 1);
    const std::int64_t py = std::min<std::int64_t>(y, h - 1);
    return {static_cast<std::int32_t>(geometry.monitor.x + std::int64_t(geometry.monitor.width) * px / w),
            static_cast<std::int32_t>(geometry.monitor.y + std::int64_t(geometry.monitor.height) * py / h)};
}

}  // namespace bv::net
