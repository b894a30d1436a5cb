#include "bv/media/inject.hpp"

#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <xcb/xtest.h>

#include "bv/media/keys.hpp"
#include "bv/media/x11.hpp"

namespace bv::media {

struct XInjector::State {
    XConnection x;
    bool evdev = false;
    InputTranslator translator;
};

XInjector::XInjector(std::unique_ptr<State> s) : s_(std::move(s)) {}
XInjector::XInjector(XInjector&&) noexcept = default;
XInjector& XInjector::operator=(XInjector&&) noexcept = default;
// Events the server sent and nobody read (mapping notices when the fake
// keyboard takes over) would make closing the connection reset it, and the
// server would then drop the input still queued: the last releases among
// it. One round trip first lets the server take all of it.
XInjector::~XInjector() {
    if (!s_) return;
    xcb_connection_t* c = s_->x.get();
    XReply<xcb_get_input_focus_reply_t> synced(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

namespace {

// Keys whose keycode differs between the evdev keycodes and the older
// ones, each with the keysym every layout gives it: when they all match,
// keycodes are Linux input codes plus 8.
bool check_evdev_keymap(const XConnection& x) {
    struct Probe {
        std::uint16_t input_code;
        xcb_keysym_t keysym;
    };
    constexpr Probe probes[] = {{KEY_UP, XK_Up},     {KEY_LEFT, XK_Left},          {KEY_HOME, XK_Home},
                                {KEY_ENTER, XK_Return}, {KEY_RIGHTCTRL, XK_Control_R}, {KEY_LEFTSHIFT, XK_Shift_L}};
    xcb_connection_t* c = x.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    XReply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(count)), nullptr));
    if (!map || map->keysyms_per_keycode == 0) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int n = xcb_get_keyboard_mapping_keysyms_length(map.get());
    for (const Probe& p : probes) {
        const int index = (int(p.input_code + evdev_keycode_offset) - first) * map->keysyms_per_keycode;
        if (index < 0 || index >= n || syms[index] != p.keysym) return false;
    }
    return true;
}

}  // namespace

MediaResult<XInjector> XInjector::open(const std::string& display) {
    auto x = XConnection::open(display);
    if (!x) return std::unexpected(x.error());
    xcb_connection_t* c = x->get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) return media_error("the X server has no XTEST extension");
    XReply<xcb_test_get_version_reply_t> v(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    if (!v) return media_error("the X server's XTEST extension does not answer");
    const bool evdev = check_evdev_keymap(*x);
    return XInjector(std::make_unique<State>(State{std::move(*x), evdev, {}}));
}

bool XInjector::keymap_is_evdev() const { return s_->evdev; }

MediaResult<std::uint32_t> XInjector::inject(std::span<const net::InputRecord> records,
                                             const net::InputGeometry& geometry) {
    xcb_connection_t* c = s_->x.get();
    // Nothing is read on this connection but errors may come: let them go.
    while (XReply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
    }
    const auto events = s_->translator.translate(records, geometry);
    if (events.empty()) return 0;
    for (const XInputEvent& e : events) {
        std::uint8_t type = XCB_MOTION_NOTIFY;
        switch (e.type) {
            case XInputEvent::Type::Motion: type = XCB_MOTION_NOTIFY; break;
            case XInputEvent::Type::ButtonPress: type = XCB_BUTTON_PRESS; break;
            case XInputEvent::Type::ButtonRelease: type = XCB_BUTTON_RELEASE; break;
            case XInputEvent::Type::KeyPress: type = XCB_KEY_PRESS; break;
            case XInputEvent::Type::KeyRelease: type = XCB_KEY_RELEASE; break;
        }
        // Motion: detail 0 is absolute, on the root window.
        xcb_test_fake_input(c, type, e.detail, XCB_CURRENT_TIME, s_->x.root(), e.x, e.y, 0);
    }
    if (xcb_flush(c) <= 0) return media_error("the X server connection broke");
    return std::uint32_t(events.size());
}

}  // namespace bv::media
