#pragma once
// The controller's input over the remote picture: pointer, wheel, trackpad,
// touch and keyboard events, as plain values, to the session's input items.
// No toolkit calls here: the view's driver hands in its events (and the time
// for the touch hold) and sends what comes back as one JSON array.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace bv::app {

struct InMove {
    int x = 0, y = 0;
    bool operator==(const InMove&) const = default;
};
struct InButton {
    int b = 0;  // 0 left, 1 right, 2 middle, 3 back, 4 forward
    bool down = false;
    bool operator==(const InButton&) const = default;
};
struct InWheel {
    int dx = 0, dy = 0;  // positive scrolls the content down / right
    bool operator==(const InWheel&) const = default;
};
struct InKey {
    std::uint32_t hid = 0;  // usage page << 16 | usage id
    bool down = false;
    bool operator==(const InKey&) const = default;
};
struct InRelease {
    bool operator==(const InRelease&) const = default;
};
using In = std::variant<InMove, InButton, InWheel, InKey, InRelease>;
using Ins = std::vector<In>;

// The session's input array ("t": "move" / "button" / "wheel" / "key" / "release").
nlohmann::ordered_json to_json(std::span<const In> items);

struct PointF {
    double x = 0, y = 0;
};

// Remote pixel of a view position: floor(p / view * remote), clamped to the
// screen; 0 when the view has no size yet.
int map_axis(double position, double view, int remote);

// A trackpad pan amount (pixels) to wheel units: x 1.2, rounded half away
// from zero.
int pan_amount(double delta);

class RemoteInput {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds hold_time{500};
    static constexpr double drag_distance = 10;

    RemoteInput(int remote_width, int remote_height) : remote_w_(remote_width), remote_h_(remote_height) {}

    void set_remote_size(int width, int height) { remote_w_ = width, remote_h_ = height; }
    // The view's laid-out size in logical pixels.
    void set_view_size(double width, double height) { view_w_ = width, view_h_ = height; }

    InMove map(PointF p) const;

    // A mouse or pen event with the buttons held after it (bit 1 left, 2
    // right, 4 middle, 8 back, 16 forward).
    Ins pointer(PointF p, unsigned buttons);
    // A wheel event in eighths of a degree (120 a notch), as the toolkit
    // gives them: positive when the content should move down / right.
    Ins wheel(PointF p, int angle_dx, int angle_dy);
    // A trackpad's pixel scroll, in the toolkit's sign (as the wheel's).
    Ins pan(double pixel_dx, double pixel_dy);

    // XKB keycode (evdev + 8). X11 sends a held key as release / press pairs
    // marked auto-repeat: those become repeated downs.
    Ins key(std::uint32_t xkb_keycode, bool pressed, bool auto_repeat);

    // Touch; `now` drives the hold (right click) without a timer in here.
    Ins touch_down(int id, PointF p, Clock::time_point now);
    Ins touch_move(int id, PointF p, Clock::time_point now);
    Ins touch_up(int id, PointF p, bool cancelled, Clock::time_point now);
    // When a driver's timer should call hold(); nothing when no hold is pending.
    std::optional<Clock::time_point> hold_deadline() const { return hold_at_; }
    // The right click of a finger resting since its deadline; nothing before.
    Ins hold(Clock::time_point now);

    Ins focus_lost();
    // The view goes away: no hold is pending any more, and held input is released.
    Ins dispose();

private:
    enum class Touch { none, maybe_tap, drag, scroll, done };

    int remote_w_, remote_h_;
    double view_w_ = 0, view_h_ = 0;
    unsigned buttons_ = 0;
    std::map<int, PointF> touches_;
    std::optional<PointF> touch_start_;
    Touch touch_ = Touch::none;
    std::optional<Clock::time_point> hold_at_;
    double scroll_remainder_ = 0;
};

}  // namespace bv::app
