/*
 * Builds X cursors from ARGB pixels over one xcb connection and attaches them to the root window
 * or to a new window. The constructor finds the Render format that the pixels are laid out in, and
 * cursor creation depends on it. Requests are only queued as they are issued, so each public
 * operation ends with a round trip that sends them and waits for the server. Setup failures and a
 * broken connection abort the process.
 */
#include "support/x_cursor.hpp"

#include <xcb/render.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bv::media::testing {

namespace {
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test cursor setter: %s\n", what);
    std::abort();
}
}  // namespace

CursorSetter::CursorSetter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) die("cannot connect");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    auto* formats = xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr);
    if (!formats) die("no Render picture formats");
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem; xcb_render_pictforminfo_next(&it)) {
        const xcb_render_pictforminfo_t& f = *it.data;
        // Matches 8-bit alpha at bit 24, red at 16, green at 8 and blue at 0, so a pixel of
        // 0xFF102030 is opaque with red 0x10, green 0x20 and blue 0x30.
        if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && f.direct.alpha_mask == 0xFF &&
            f.direct.alpha_shift == 24 && f.direct.red_shift == 16 && f.direct.green_shift == 8 &&
            f.direct.blue_shift == 0) {
            argb_format_ = f.id;
            break;
        }
    }
    std::free(formats);
    // The id is still 0 when the loop found no match.
    if (!argb_format_) die("no ARGB32 picture format");
}

CursorSetter::~CursorSetter() { xcb_disconnect(c_); }

// The server handles one client's requests in order, so the reply to this cheap query shows that
// it has processed everything queued before it. The reply's content is not used.
void CursorSetter::sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (xcb_connection_has_error(c_)) die("the connection broke");
}

// Uploads the pixels to a 32-bit pixmap, wraps that in a Render picture and makes the cursor from
// it. argb must hold width * height values, because the strips are read straight from its buffer.
xcb_cursor_t CursorSetter::make(int width, int height, int hotspot_x, int hotspot_y,
                                const std::vector<std::uint32_t>& argb) {
    const auto w = std::uint16_t(width), h = std::uint16_t(height);
    xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 32, pixmap, root_, w, h);
    xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    // In strips, so that no request needs BIG-REQUESTS.
    for (int y = 0; y < height; y += 32) {
        // The last strip takes what is left: a height of 70 goes out as 32, 32 and 6 rows. At a
        // width of 256, a full strip is 32 * 256 * 4 = 32768 bytes.
        const int rows = std::min(32, height - y);
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, std::uint16_t(rows), 0, std::int16_t(y), 0, 32,
                      std::uint32_t(width * rows * 4),
                      reinterpret_cast<const std::uint8_t*>(argb.data() + std::size_t(y) * std::size_t(width)));
    }
    xcb_render_picture_t picture = xcb_generate_id(c_);
    xcb_render_create_picture(c_, picture, pixmap, argb_format_, 0, nullptr);
    xcb_cursor_t cursor = xcb_generate_id(c_);
    xcb_render_create_cursor(c_, cursor, picture, std::uint16_t(hotspot_x), std::uint16_t(hotspot_y));
    // The cursor no longer needs its source once created, so the picture, the graphics context and
    // the pixmap can go.
    xcb_render_free_picture(c_, picture);
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, pixmap);
    return cursor;
}

void CursorSetter::set(int width, int height, int hotspot_x, int hotspot_y, const std::vector<std::uint32_t>& argb) {
    const xcb_cursor_t cursor = make(width, height, hotspot_x, hotspot_y, argb);
    xcb_change_window_attributes(c_, root_, XCB_CW_CURSOR, &cursor);
    xcb_free_cursor(c_, cursor);  // the window keeps it
    sync();
}

void CursorSetter::window_with_cursor(int x, int y, int w, int h, int width, int height, int hotspot_x,
                                      int hotspot_y, const std::vector<std::uint32_t>& argb) {
    const xcb_cursor_t cursor = make(width, height, hotspot_x, hotspot_y, argb);
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t values[] = {cursor};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                      std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_CURSOR, values);
    xcb_map_window(c_, window);
    // The window's cursor attribute keeps the cursor alive after this id is released.
    xcb_free_cursor(c_, cursor);
    sync();
}

void CursorSetter::warp(int x, int y) {
    // With no source window the move is unconditional, and the target is relative to the root's
    // origin.
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    sync();
}

}  // namespace bv::media::testing
