#pragma once
// The one RAII layer over xcb: a connection to the X server with its screen,
// replies that free themselves, and the extensions' presence as values.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bv/media/error.hpp"

namespace bv::media {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// A reply or event that xcb allocated.
template <typename T>
using XReply = std::unique_ptr<T, FreeDeleter>;

class XConnection {
public:
    // `display` as in DISPLAY (":3"); empty takes the environment's.
    static MediaResult<XConnection> open(const std::string& display);

    XConnection(XConnection&&) noexcept = default;
    XConnection& operator=(XConnection&&) noexcept = default;
    ~XConnection();

    xcb_connection_t* get() const { return c_.get(); }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    int fd() const { return xcb_get_file_descriptor(c_.get()); }
    // "the X server connection broke" when the connection is in error.
    MediaResult<void> check() const;
    // The error of a checked request as a value ("<what> failed: X error <code>").
    MediaResult<void> check(xcb_void_cookie_t cookie, const char* what) const;

private:
    struct Disconnect {
        void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
    };
    XConnection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
    std::unique_ptr<xcb_connection_t, Disconnect> c_;
    xcb_screen_t* screen_ = nullptr;
};

// "<what> failed: X error <code>" for an error that a reply call returned.
MediaError x_error(const char* what, const xcb_generic_error_t* e);

}  // namespace bv::media
