#include "x_input.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace bv::media::testing {

bool HeldInput::anything() const {
    return !read || buttons != 0 || std::any_of(keys.begin(), keys.end(), [](std::uint8_t b) { return b != 0; });
}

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
