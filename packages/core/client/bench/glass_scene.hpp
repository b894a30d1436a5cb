#pragma once
// The marker scene that both glass benchmarks time, ours and the raw
// framebuffer baseline: the same changes at the same moments.
//   still:  a 64x64 marker at (64, 64) turns white and black in turn on a
//           black screen;
//   motion: each frame pans the background and draws the white marker,
//           which jumps to a new place once the last jump was seen.
// Each change waits 40 to 160 ms (a fixed random series) after it was seen,
// so that changes meet the pipeline in every state; the first 10 are not
// counted.

#include "support/x_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>

namespace bv::client::bench {

using Clock = std::chrono::steady_clock;
inline constexpr int scene_width = 1920, scene_height = 1080, marker_side = 64;

// The viewer's side: what it looks for, and when it saw it.
struct MarkerWatch {
    std::mutex mutex;
    std::condition_variable seen_cv;
    bool waiting = false, want_white = false, seen = false;
    int x = 64, y = 64;  // the marker's top left corner
    Clock::time_point changed_at, seen_at;

    // With the mutex held, on a new picture (`rgba_or_bgra` of the whole
    // screen, 4 bytes a pixel) that arrived `at`: true when it shows the change.
    bool look(const std::uint8_t* picture, Clock::time_point at) {
        if (!waiting) return false;
        const auto* p = &picture[(std::size_t(y + marker_side / 2) * scene_width + x + marker_side / 2) * 4];
        // The panning background keeps every channel below 0x70.
        const bool white = p[0] > 160 && p[1] > 160 && p[2] > 160;
        const bool black = p[0] < 128 && p[1] < 128 && p[2] < 128;
        if (!(want_white ? white : black)) return false;
        waiting = false;
        seen = true;
        seen_at = at;
        seen_cv.notify_all();
        return true;
    }
};

// Runs the still phase; `counted()` is called, with the watch's mutex held,
// for each change seen and counted. Gives the changes missed (2 s unseen).
template <typename Counted>
int still_changes(media::testing::Painter& painter, MarkerWatch& watch, int changes, std::mt19937& random,
                  Counted counted) {
    using namespace std::chrono_literals;
    int missed = 0;
    for (int k = 0; k < changes + 10; ++k) {
        const bool white = k % 2 == 0;
        {
            std::lock_guard lock(watch.mutex);
            watch.x = watch.y = 64;
            watch.want_white = white;
            watch.seen = false;
            watch.waiting = true;
            watch.changed_at = Clock::now();
        }
        painter.fill(64, 64, marker_side, marker_side, white ? 0xffffff : 0x000000);
        std::unique_lock lock(watch.mutex);
        if (!watch.seen_cv.wait_for(lock, 2s, [&] { return watch.seen; })) ++missed;
        else if (k >= 10) counted();
        watch.waiting = false;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 121));
    }
    return missed;
}

// Runs the motion phase at 60 frames per second, as still_changes.
template <typename Counted>
int motion_changes(media::testing::Painter& painter, MarkerWatch& watch, int changes, std::mt19937& random,
                   Counted counted) {
    using namespace std::chrono_literals;
    int missed = 0;
    auto frame_at = Clock::now();
    auto next_change = frame_at + 1s;
    for (int step = 0, k = 0; k < changes + 10; ++step) {
        {
            std::lock_guard lock(watch.mutex);
            if (watch.seen || (watch.waiting && Clock::now() > watch.changed_at + 2s)) {
                if (!watch.seen) ++missed;
                else if (k >= 10) counted();
                watch.seen = watch.waiting = false;
                next_change = Clock::now() + std::chrono::milliseconds(40 + random() % 121);
                ++k;
            }
            if (!watch.waiting && Clock::now() >= next_change) {
                watch.x = 64 + (k * 389) % 1700;
                watch.y = 64 + (k * 211) % 900;
                watch.want_white = true;
                watch.waiting = true;
                watch.changed_at = Clock::now();
            }
        }
        painter.pan(step, scene_width, scene_height, watch.x, watch.y, marker_side);
        frame_at += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(frame_at);
        if (Clock::now() > frame_at + 100ms) frame_at = Clock::now();
    }
    return missed;
}

}  // namespace bv::client::bench
