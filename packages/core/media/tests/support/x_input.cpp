/*
 * Observes input on an X server in two ways. One is a snapshot of held keys, held buttons and the
 * pointer position, taken over a short-lived connection. The other is a recorder whose full-screen
 * window receives events, which a background thread appends to a list under a mutex while the test
 * waits on a condition variable for enough of them.
 */
#include "x_input.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>

namespace bv::media::testing {

bool HeldInput::anything() const {
    return !read || buttons != 0 || std::any_of(keys.begin(), keys.end(), [](std::uint8_t b) { return b != 0; });
}

// The result keeps read == false unless both replies arrive, so a failed connection or query makes
// anything() return true.
HeldInput held_input(const std::string& display) {
    HeldInput held;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return held;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    if (keys && pointer) {
        std::memcpy(held.keys.data(), keys->keys, held.keys.size());
        // The mask also carries modifiers such as Shift; only the five button bits are kept, and
        // held modifier keys still show up in the keymap.
        held.buttons = pointer->mask & (XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 |
                                        XCB_KEY_BUT_MASK_BUTTON_3 | XCB_KEY_BUT_MASK_BUTTON_4 |
                                        XCB_KEY_BUT_MASK_BUTTON_5);
        held.x = pointer->root_x;
        held.y = pointer->root_y;
        held.read = true;
    }
    std::free(keys);
    std::free(pointer);
    xcb_disconnect(c);
    return held;
}

}  // namespace bv::media::testing

namespace bv::media::testing {

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << int(s.type) << " " << s.detail << " " << s.x << "," << s.y << "}";
}

InputRecorder::InputRecorder(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // Values follow the order of their mask bits: override-redirect first, then the event mask.
    // Override-redirect keeps a window manager from intercepting the map request.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                           XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                           XCB_EVENT_MASK_POINTER_MOTION};
    // An input-only window must have depth 0 and border width 0.
    xcb_create_window(c_, 0, window_, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c_, window_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    // Waits until the server has mapped and focused the window, so input sent after the
    // constructor returns is recorded.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    // Started in the body because mutex_, changed_ and seen_ are declared after reader_, and
    // record() needs them constructed. The loop ends when the connection fails and the wait
    // returns null.
    reader_ = std::thread([this] {
        while (auto* event = xcb_wait_for_event(c_)) {
            record(*event);
            free(event);
        }
    });
}

InputRecorder::~InputRecorder() {
    xcb_destroy_window(c_, window_);
    xcb_flush(c_);
    // Shutting the socket down wakes the reader from its blocking wait. It must be joined before
    // the disconnect, which frees the connection it uses.
    shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
    reader_.join();
    xcb_disconnect(c_);
}

// Returns a copy of everything seen so far: more than `count` events if others came in, fewer if
// the limit passed first.
std::vector<Seen> InputRecorder::wait(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
    return seen_;
}

void InputRecorder::record(const xcb_generic_event_t& event) {
    // The top bit only marks events sent by another client, so it is dropped before the type is
    // compared.
    Seen s{std::uint8_t(event.response_type & 0x7F)};
    if (s.type == XCB_MOTION_NOTIFY) {
        const auto& m = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
        s.x = m.root_x, s.y = m.root_y;
    } else if (s.type >= XCB_KEY_PRESS && s.type <= XCB_BUTTON_RELEASE) {
        // Key and button events share one layout, so a single cast serves all four types.
        s.detail = reinterpret_cast<const xcb_key_press_event_t&>(event).detail;
    } else {
        return;
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(s);
    changed_.notify_all();
}

}  // namespace bv::media::testing
