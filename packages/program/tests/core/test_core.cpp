// A stand-in for the core library's screen exports, for the program's tests
// while they run without sessions: real Screen frame buffers, made and fed
// by the test through the bv_test_ functions, with counters of this copy of
// the library so a test can tell which copy the program calls.

#include <bv/media/screen.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using bv::media::Screen;
using bv::media::ScreenRef;

namespace {
std::atomic<std::uint64_t> copies{0}, releases{0}, notifies{0};

Screen* as_screen(void* p) { return static_cast<Screen*>(p); }

// A picture: the background colour with a white square of 64 pixels at
// (x, y); byte order red, green, blue, alpha.
void picture(std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h, std::uint32_t rgb,
             std::uint32_t x, std::uint32_t y) {
    rgba.resize(std::size_t(w) * h * 4);
    for (std::uint32_t row = 0; row < h; ++row)
        for (std::uint32_t col = 0; col < w; ++col) {
            std::uint8_t* p = &rgba[(std::size_t(row) * w + col) * 4];
            const bool mark = col >= x && col < x + 64 && row >= y && row < y + 64;
            p[0] = mark ? 255 : std::uint8_t(rgb >> 16);
            p[1] = mark ? 255 : std::uint8_t(rgb >> 8);
            p[2] = mark ? 255 : std::uint8_t(rgb);
            p[3] = 255;
        }
}

// For the latency benchmark: when each streamed frame was published (its
// frame callback runs in the publish), by frame number modulo the ring, and
// the number of the frame that the last copy took.
constexpr std::uint32_t ring = 4096;
std::atomic<std::int64_t> published_ns[ring];
std::atomic<std::uint32_t> last_copied{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Stream {
    std::thread thread;
    std::atomic<bool> stop{false};
};
Stream* stream = nullptr;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::size_t bv_screen_copy(void* screen, std::uint8_t* destination,
                                                                    std::size_t capacity, std::uint32_t* width,
                                                                    std::uint32_t* height) {
    if (!screen) return 0;
    ++copies;
    const auto c = as_screen(screen)->copy_to(destination, destination ? capacity : 0);
    // A streamed frame carries its number in its first pixel.
    if (destination && c.length > 0 && capacity >= c.length)
        last_copied = std::uint32_t(destination[0]) | std::uint32_t(destination[1]) << 8 | std::uint32_t(destination[2]) << 16;
    if (width) *width = c.width;
    if (height) *height = c.height;
    return c.length;
}

__attribute__((visibility("default"))) void bv_screen_notify(void* screen, void (*callback)(void*), void* user) {
    if (!screen) return;
    ++notifies;
    as_screen(screen)->set_callback(callback, user);
}

__attribute__((visibility("default"))) void bv_screen_release(void* screen) {
    if (!screen) return;
    ++releases;
    ScreenRef(as_screen(screen), false);
}

// One new reference to a new, empty Screen.
__attribute__((visibility("default"))) void* bv_test_screen_new() { return Screen::create().detach(); }

__attribute__((visibility("default"))) void bv_test_screen_ref(void* screen) {
    (void)ScreenRef(as_screen(screen)).detach();
}

__attribute__((visibility("default"))) void bv_test_screen_publish(void* screen, std::uint32_t w, std::uint32_t h,
                                                                    std::uint32_t rgb, std::uint32_t x,
                                                                    std::uint32_t y) {
    std::vector<std::uint8_t> rgba;
    picture(rgba, w, h, rgb, x, y);
    as_screen(screen)->publish(w, h, rgba);
}

// Publishes frames at `fps` on a thread named as the core's decoder thread,
// the marker square moving by 8 pixels a frame, until stopped.
__attribute__((visibility("default"))) void bv_test_stream_start(void* screen, std::uint32_t w, std::uint32_t h,
                                                                  std::uint32_t fps) {
    if (stream) return;
    stream = new Stream;
    ScreenRef ref(as_screen(screen));
    stream->thread = std::thread([ref, w, h, fps, s = stream] {
        pthread_setname_np(pthread_self(), "bv-video");
        std::vector<std::uint8_t> rgba;
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t k = 0; !s->stop; ++k) {
            picture(rgba, w, h, 0x306090, (k * 8) % (w - 64), h / 2);
            rgba[0] = std::uint8_t(k), rgba[1] = std::uint8_t(k >> 8), rgba[2] = std::uint8_t(k >> 16);
            published_ns[k % ring] = now_ns();
            ref->publish(w, h, rgba);
            next += std::chrono::microseconds(1000000 / fps);
            std::this_thread::sleep_until(next);
        }
    });
}

__attribute__((visibility("default"))) void bv_test_stream_stop() {
    if (!stream) return;
    stream->stop = true;
    stream->thread.join();
    delete stream;
    stream = nullptr;
}

// The number of the streamed frame that the last copy took, and when that
// frame was published (steady clock, nanoseconds).
__attribute__((visibility("default"))) std::uint32_t bv_test_last_copied() { return last_copied; }
__attribute__((visibility("default"))) std::int64_t bv_test_published_ns(std::uint32_t frame) {
    return published_ns[frame % ring];
}

__attribute__((visibility("default"))) std::uint64_t bv_test_copies() { return copies; }
__attribute__((visibility("default"))) std::uint64_t bv_test_releases() { return releases; }
__attribute__((visibility("default"))) std::uint64_t bv_test_notifies() { return notifies; }

}  // extern "C"
