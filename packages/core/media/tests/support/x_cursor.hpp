#pragma once
// Sets the cursor of an X server's root window from ARGB pixels, as a test's
// own X client, so that the host's cursor reader sees a new shape.

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bv::media::testing {

class CursorSetter {
public:
    explicit CursorSetter(const std::string& display);
    ~CursorSetter();
    CursorSetter(const CursorSetter&) = delete;
    CursorSetter& operator=(const CursorSetter&) = delete;

    // Premultiplied ARGB (alpha in the top byte), rows top to bottom; waits
    // until the server has made it the root window's cursor.
    void set(int width, int height, int hotspot_x, int hotspot_y, const std::vector<std::uint32_t>& argb);
    // A mapped window at (x, y) of the root window, w x h, with the cursor
    // of `set`'s arguments; it is the one shown while the pointer is inside.
    void window_with_cursor(int x, int y, int w, int h, int width, int height, int hotspot_x, int hotspot_y,
                            const std::vector<std::uint32_t>& argb);
    // Puts the pointer at (x, y) of the root window.
    void warp(int x, int y);

private:
    void sync();
    // A cursor from the pixels, to be freed by the caller.
    xcb_cursor_t make(int width, int height, int hotspot_x, int hotspot_y, const std::vector<std::uint32_t>& argb);
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint32_t argb_format_ = 0;
};

}  // namespace bv::media::testing
