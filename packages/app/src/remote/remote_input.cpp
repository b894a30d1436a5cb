#include "bv/app/remote/remote_input.hpp"

#include <bv/media/keys.hpp>

#include <algorithm>
#include <cmath>

namespace bv::app {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

nlohmann::ordered_json to_json(std::span<const In> items) {
    auto out = nlohmann::ordered_json::array();
    for (const In& in : items)
        std::visit(Overload{
                       [&](const InMove& m) { out.push_back({{"t", "move"}, {"x", m.x}, {"y", m.y}}); },
                       [&](const InButton& b) { out.push_back({{"t", "button"}, {"b", b.b}, {"down", b.down}}); },
                       [&](const InWheel& w) { out.push_back({{"t", "wheel"}, {"dx", w.dx}, {"dy", w.dy}}); },
                       [&](const InKey& k) { out.push_back({{"t", "key"}, {"hid", k.hid}, {"down", k.down}}); },
                       [&](const InRelease&) { out.push_back({{"t", "release"}}); },
                   },
                   in);
    return out;
}

int map_axis(double position, double view, int remote) {
    if (!(view > 0) || remote <= 0) return 0;
    const double v = std::floor(position / view * remote);
    if (!(v > 0)) return 0;  // NaN too
    return v >= remote - 1 ? remote - 1 : int(v);
}

int pan_amount(double delta) {
    const double v = std::round(delta * 1.2);  // std::round goes half away from zero
    if (!std::isfinite(v)) return 0;
    return int(std::clamp(v, -32767.0, 32767.0));
}

InMove RemoteInput::map(PointF p) const {
    return {map_axis(p.x, view_w_, remote_w_), map_axis(p.y, view_h_, remote_h_)};
}

Ins RemoteInput::pointer(PointF p, unsigned buttons) {
    Ins items{map(p)};
    const unsigned changed = buttons ^ buttons_;
    for (int b = 0; b < 5; ++b)
        if (changed & (1u << b)) items.push_back(InButton{b, (buttons & (1u << b)) != 0});
    buttons_ = buttons;
    return items;
}

Ins RemoteInput::wheel(PointF p, int angle_dx, int angle_dy) {
    // The toolkit's delta is positive for a scroll up / left; the host's is
    // positive for down / right, 120 a notch on both.
    const int dx = -std::clamp(angle_dx, -32767, 32767), dy = -std::clamp(angle_dy, -32767, 32767);
    if (dx == 0 && dy == 0) return {};
    return {map(p), InWheel{dx, dy}};
}

Ins RemoteInput::pan(double pixel_dx, double pixel_dy) {
    // The same sign rule as the wheel's, so the remote content follows the
    // local scroll direction.
    const int dx = -pan_amount(pixel_dx), dy = -pan_amount(pixel_dy);
    if (dx == 0 && dy == 0) return {};
    return {InWheel{dx, dy}};
}

Ins RemoteInput::key(std::uint32_t xkb_keycode, bool pressed, bool auto_repeat) {
    if (!pressed && auto_repeat) return {};  // the release half of a repeat pair
    if (xkb_keycode < media::evdev_keycode_offset) return {};
    const auto hid = media::input_code_to_hid(xkb_keycode - media::evdev_keycode_offset);
    if (!hid) return {};
    return {InKey{*hid, pressed}};
}

Ins RemoteInput::hold(Clock::time_point now) {
    if (!hold_at_ || now < *hold_at_) return {};
    hold_at_.reset();
    if (touch_ != Touch::maybe_tap || !touch_start_) return {};
    touch_ = Touch::done;
    return {map(*touch_start_), InButton{1, true}, InButton{1, false}};
}

Ins RemoteInput::touch_down(int id, PointF p, Clock::time_point now) {
    Ins items = hold(now);
    touches_[id] = p;
    if (touches_.size() == 1) {
        touch_start_ = p;
        touch_ = Touch::maybe_tap;
        hold_at_ = now + hold_time;
        return items;
    }
    hold_at_.reset();
    if (touch_ == Touch::drag) items.push_back(InButton{0, false});
    touch_ = Touch::scroll;
    scroll_remainder_ = 0;
    return items;
}

Ins RemoteInput::touch_move(int id, PointF p, Clock::time_point now) {
    Ins items = hold(now);
    const auto it = touches_.find(id);
    if (it == touches_.end()) return items;
    const PointF previous = it->second;
    it->second = p;
    switch (touch_) {
    case Touch::maybe_tap:
        if (touch_start_ && std::hypot(p.x - touch_start_->x, p.y - touch_start_->y) > drag_distance) {
            hold_at_.reset();
            touch_ = Touch::drag;
            items.insert(items.end(), {map(*touch_start_), InButton{0, true}, map(p)});
        }
        break;
    case Touch::drag:
        items.push_back(map(p));
        break;
    case Touch::scroll: {
        scroll_remainder_ += (p.y - previous.y) / double(touches_.size()) * 3;
        const double steps = std::trunc(scroll_remainder_);
        if (steps != 0 && std::isfinite(steps)) {
            scroll_remainder_ -= steps;
            // Fingers moving down pull the content down: the host scrolls up.
            items.push_back(InWheel{0, -int(std::clamp(steps, -32767.0, 32767.0))});
        } else if (!std::isfinite(scroll_remainder_)) {
            scroll_remainder_ = 0;
        }
        break;
    }
    case Touch::done:
    case Touch::none:
        break;
    }
    return items;
}

Ins RemoteInput::touch_up(int id, PointF p, bool cancelled, Clock::time_point now) {
    Ins items = hold(now);
    if (touches_.erase(id) == 0 || !touches_.empty()) return items;
    hold_at_.reset();
    if (touch_ == Touch::maybe_tap && !cancelled && touch_start_)
        items.insert(items.end(), {map(*touch_start_), InButton{0, true}, InButton{0, false}});
    else if (touch_ == Touch::drag)
        items.insert(items.end(), {map(p), InButton{0, false}});
    touch_ = Touch::none;
    touch_start_.reset();
    return items;
}

Ins RemoteInput::focus_lost() {
    buttons_ = 0;
    return {InRelease{}};
}

Ins RemoteInput::dispose() {
    hold_at_.reset();
    return focus_lost();
}

}  // namespace bv::app
