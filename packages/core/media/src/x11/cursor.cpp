#include "bv/media/cursor.hpp"

#include <xcb/xfixes.h>

#include "bv/media/x11.hpp"

namespace bv::media {

struct CursorReader::State {
    XConnection x;
    std::uint8_t notify_event = 0;  // the code of XFixes' CursorNotify on this connection
    // The serial of the cursor on screen as the last CursorNotify told, and
    // the serial of the last image read with what it gave, so that an
    // unchanged cursor is not read again.
    std::optional<std::uint32_t> current;
    std::optional<std::uint32_t> read_serial;
    std::optional<CursorUpdate> read_result;  // nothing: broke the rules
};

CursorReader::CursorReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
CursorReader::CursorReader(CursorReader&&) noexcept = default;
CursorReader& CursorReader::operator=(CursorReader&&) noexcept = default;
CursorReader::~CursorReader() = default;

MediaResult<CursorReader> CursorReader::open(const std::string& display) {
    auto x = XConnection::open(display);
    if (!x) return std::unexpected(x.error());
    xcb_connection_t* c = x->get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) return media_error("the X server has no XFixes extension");
    XReply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    if (!v || v->major_version < 2) return media_error("the X server's XFixes is older than 2.0");
    auto selected = x->check(xcb_xfixes_select_cursor_input_checked(c, x->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR),
                             "selecting cursor changes");
    if (!selected) return std::unexpected(selected.error());
    const auto notify = std::uint8_t(ext->first_event + XCB_XFIXES_CURSOR_NOTIFY);
    auto s = std::make_unique<State>(State{std::move(*x), notify, {}, {}, {}});
    return CursorReader(std::move(s));
}

std::optional<CursorUpdate> CursorReader::capture_shape(SeenCursor& seen) {
    xcb_connection_t* c = s_->x.get();
    while (XReply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
        if ((e->response_type & 0x7F) == s_->notify_event)
            s_->current = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(e.get())->cursor_serial;
    }
    if (!s_->x.check()) return std::nullopt;

    if (!s_->current || s_->current != s_->read_serial) {
        XReply<xcb_xfixes_get_cursor_image_reply_t> image(
            xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
        if (!image) return std::nullopt;  // tried again at the next call
        const std::size_t n = std::size_t(xcb_xfixes_get_cursor_image_cursor_image_length(image.get()));
        s_->read_serial = image->cursor_serial;
        s_->read_result = cursor_from_argb(image->width, image->height, image->xhot, image->yhot,
                                           {xcb_xfixes_get_cursor_image_cursor_image(image.get()), n});
        // Until a notification comes, the cursor on screen is the one read.
        if (!s_->current) s_->current = image->cursor_serial;
    }
    const auto& result = s_->read_result;
    if (!result) return std::nullopt;
    if (std::holds_alternative<CursorHidden>(*result)) {
        if (seen.state == SeenCursor::State::Hidden) return std::nullopt;
        seen = {SeenCursor::State::Hidden, 0};
        return result;
    }
    if (seen.state == SeenCursor::State::Shown && seen.serial == *s_->read_serial) return std::nullopt;
    seen = {SeenCursor::State::Shown, *s_->read_serial};
    return result;
}

std::optional<CursorPosition> CursorReader::position() {
    xcb_connection_t* c = s_->x.get();
    XReply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c, xcb_query_pointer(c, s_->x.root()), nullptr));
    if (!p || !p->same_screen) return std::nullopt;
    return CursorPosition{p->root_x, p->root_y};
}

}  // namespace bv::media
