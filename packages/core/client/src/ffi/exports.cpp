// The exported functions that need no host or session: the version text,
// freeing texts, and the three operations on a session's Screen.

#include <bv/client/ffi/belvantor_client.h>
#include <bv/client/ffi/frame.hpp>

#include <bv/media/screen.hpp>

namespace {

bv::media::Screen* screen_of(BvScreen* screen) { return reinterpret_cast<bv::media::Screen*>(screen); }

}  // namespace

extern "C" {

char* bv_version(void) {
    return bv::client::ffi::boundary("bv_version", static_cast<char*>(nullptr),
                                     [] { return bv::client::ffi::new_text(bv::client::ffi::version); });
}

void bv_string_free(char* text) { bv::client::ffi::free_text(text); }

void bv_screen_notify(BvScreen* screen, BvFrameCallback callback, void* user) {
    bv::client::ffi::boundary("bv_screen_notify", [&] {
        if (screen) screen_of(screen)->set_callback(callback, user);
    });
}

size_t bv_screen_copy(BvScreen* screen, uint8_t* destination, size_t capacity, uint32_t* width, uint32_t* height) {
    return bv::client::ffi::boundary("bv_screen_copy", std::size_t(0), [&]() -> std::size_t {
        if (!screen) return 0;
        const auto copy = screen_of(screen)->copy_to(destination, destination ? capacity : 0);
        if (width) *width = copy.width;
        if (height) *height = copy.height;
        return copy.length;
    });
}

void bv_screen_release(BvScreen* screen) {
    // Takes back the count that was handed out with the pointer.
    if (screen) bv::media::ScreenRef(screen_of(screen), false);
}

}  // extern "C"
