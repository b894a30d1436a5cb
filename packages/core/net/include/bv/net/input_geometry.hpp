#pragma once
// Where the controller's video frame lies on the host's desktop, and the
// desktop pixel that a pointer move in frame pixels lands on. The host's
// input gate records that pixel for the pointer-echo check and the injector
// moves the pointer there: both must use this one computation.

#include <cstdint>

namespace bv::net {

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct InputGeometry {
    Rect monitor;         // the captured monitor, desktop pixels
    Rect virtual_screen;  // all monitors together
    std::uint32_t frame_width = 0;   // the encoded picture: the space of the controller's moves
    std::uint32_t frame_height = 0;
    friend bool operator==(const InputGeometry&, const InputGeometry&) = default;
};

struct DesktopPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

// Monitor origin plus the monitor's size scaled by the frame position, the
// position clamped into the frame; a frame side of 0 counts as 1.
DesktopPoint desktop_point(const InputGeometry& geometry, std::uint16_t x, std::uint16_t y);

}  // namespace bv::net
