#pragma once
// The controller's input injected into the host's X server through XTest:
// the pure translation of input records into X input events, and the
// injector that sends them on a connection of its own.

#include <bv/net/input_format.hpp>
#include <bv/net/input_geometry.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bv/media/error.hpp"

namespace bv::media {

// One fake X input event. Motion is absolute, in root-window pixels.
struct XInputEvent {
    enum class Type : std::uint8_t { Motion, ButtonPress, ButtonRelease, KeyPress, KeyRelease };
    Type type = Type::Motion;
    std::uint8_t detail = 0;  // X button (1 left, 2 middle, 3 right, 4-7 wheel, 8-9 extra) or X keycode
    std::int16_t x = 0;       // Motion
    std::int16_t y = 0;
    friend bool operator==(const XInputEvent&, const XInputEvent&) = default;
};

// X buttons of the wheel: one click for each whole notch.
inline constexpr std::uint8_t x_wheel_up = 4;
inline constexpr std::uint8_t x_wheel_down = 5;
inline constexpr std::uint8_t x_wheel_left = 6;
inline constexpr std::uint8_t x_wheel_right = 7;
inline constexpr int wheel_notch = 120;

// The X button of a record's button index (0 left, 1 right, 2 middle, 3 and
// 4 the extra ones); any other index is the left button.
std::uint8_t x_button(std::uint8_t index);

// The translation for one session. It keeps the wheel's partial notches, so
// small wheel steps add up across batches.
class InputTranslator {
public:
    // In order: a move becomes Motion to the desktop pixel of
    // net::desktop_point, clamped into the virtual screen; a button press or
    // release its X button; a key its evdev keycode (keys without one are
    // dropped); wheel dy > 0 (towards the user) gives button 5 and dy < 0
    // button 4, dx > 0 button 7 and dx < 0 button 6, a press and release
    // for every 120 units gathered; release all gives nothing.
    std::vector<XInputEvent> translate(std::span<const net::InputRecord> records,
                                       const net::InputGeometry& geometry);

private:
    int wheel_x_ = 0;
    int wheel_y_ = 0;
};

// Injects into one X server for one session, for one caller at a time.
class XInjector {
public:
    // Opens its own connection; fails when XTest is missing. The keymap is
    // checked here.
    static MediaResult<XInjector> open(const std::string& display);
    XInjector(XInjector&&) noexcept;
    XInjector& operator=(XInjector&&) noexcept;
    ~XInjector();

    // Whether the server's keyboard map is the evdev one, on which keycodes
    // are Linux input codes plus 8. When it is not, keys may land wrong.
    bool keymap_is_evdev() const;

    // Translates and sends the records, flushed once; gives the number of X
    // events sent (0 sends nothing).
    MediaResult<std::uint32_t> inject(std::span<const net::InputRecord> records, const net::InputGeometry& geometry);

private:
    struct State;
    explicit XInjector(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace bv::media
