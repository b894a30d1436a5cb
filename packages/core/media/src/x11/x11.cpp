#include "bv/media/x11.hpp"

namespace bv::media {

MediaResult<XConnection> XConnection::open(const std::string& display) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return media_error("cannot connect to the X server" +
                           (display.empty() ? std::string() : " " + display));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return media_error("the X server has no screen " + std::to_string(screen_number));
    }
    return XConnection(c, it.data);
}

XConnection::~XConnection() = default;

MediaResult<void> XConnection::check() const {
    if (xcb_connection_has_error(c_.get())) return media_error("the X server connection broke");
    return {};
}

MediaResult<void> XConnection::check(xcb_void_cookie_t cookie, const char* what) const {
    XReply<xcb_generic_error_t> e(xcb_request_check(c_.get(), cookie));
    if (e) return std::unexpected(x_error(what, e.get()));
    return check();
}

MediaError x_error(const char* what, const xcb_generic_error_t* e) {
    return {std::string(what) + " failed: X error " + std::to_string(e ? e->error_code : 0)};
}

}  // namespace bv::media
