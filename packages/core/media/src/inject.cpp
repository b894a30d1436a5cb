#include "bv/media/inject.hpp"

#include <algorithm>
#include <limits>

#include "bv/media/keys.hpp"

namespace bv::media {

std::uint8_t x_button(std::uint8_t index) {
    switch (index) {
        case net::button_right: return 3;
        case net::button_middle: return 2;
        case net::button_extra_1: return 8;
        case net::button_extra_2: return 9;
        default: return 1;
    }
}

namespace {

std::int16_t to_root(std::int32_t v, std::int32_t origin, std::int32_t size) {
    if (size > 0) v = std::clamp(v, origin, origin + size - 1);
    return std::int16_t(std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                 std::numeric_limits<std::int16_t>::max()));
}

// Adds `delta` to the partial notches and gives a click for each whole one.
// A turn the other way drops what was gathered the first way, so it acts at once.
void wheel(int& gathered, std::int16_t delta, std::uint8_t positive, std::uint8_t negative,
           std::vector<XInputEvent>& out) {
    if (delta == 0) return;
    if ((gathered > 0 && delta < 0) || (gathered < 0 && delta > 0)) gathered = 0;
    gathered += delta;
    for (; gathered >= wheel_notch || gathered <= -wheel_notch; gathered -= gathered > 0 ? wheel_notch : -wheel_notch) {
        const std::uint8_t button = gathered > 0 ? positive : negative;
        out.push_back({XInputEvent::Type::ButtonPress, button, 0, 0});
        out.push_back({XInputEvent::Type::ButtonRelease, button, 0, 0});
    }
}

}  // namespace

std::vector<XInputEvent> InputTranslator::translate(std::span<const net::InputRecord> records,
                                                    const net::InputGeometry& geometry) {
    using Type = XInputEvent::Type;
    std::vector<XInputEvent> out;
    out.reserve(records.size());
    for (const net::InputRecord& r : records) {
        switch (r.kind) {
            case net::InputKind::Move: {
                const net::DesktopPoint p = net::desktop_point(geometry, r.x(), r.y());
                const net::Rect& screen = geometry.virtual_screen;
                out.push_back({Type::Motion, 0, to_root(p.x, screen.x, screen.width),
                               to_root(p.y, screen.y, screen.height)});
                break;
            }
            case net::InputKind::Button:
                out.push_back({r.button_down() ? Type::ButtonPress : Type::ButtonRelease, x_button(r.button_index()), 0, 0});
                break;
            case net::InputKind::Wheel:
                // Positive dy turns the wheel towards the user, which scrolls down.
                wheel(wheel_y_, r.dy(), x_wheel_down, x_wheel_up, out);
                wheel(wheel_x_, r.dx(), x_wheel_right, x_wheel_left, out);
                break;
            case net::InputKind::Key: {
                const auto code = scan_code_to_input_code(r.scan_code());
                if (!code || *code + evdev_keycode_offset > 255) break;
                out.push_back({r.key_down() ? Type::KeyPress : Type::KeyRelease,
                               std::uint8_t(*code + evdev_keycode_offset), 0, 0});
                break;
            }
            case net::InputKind::ReleaseAll: break;  // the gate has made single releases of it
        }
    }
    return out;
}

}  // namespace bv::media
