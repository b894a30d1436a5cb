#pragma once
// A controller's Screen that a test waits on: the frame callback wakes the
// waiter, which compares what the Screen shows with the picture it expects.

#include <bv/media/screen.hpp>

#include "support/h264_test_stream.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bv::client::testing {

class ScreenWatch {
public:
    ScreenWatch() {
        screen->set_callback(
            [](void* user) {
                auto& self = *static_cast<ScreenWatch*>(user);
                std::lock_guard lock(self.mutex_);
                self.changed_.notify_all();
            },
            this);
    }
    ~ScreenWatch() { screen->set_callback(nullptr, nullptr); }
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    // Waits until the Screen shows `expected` (RGBA of width x height) at
    // `bar` dB or better, or `limit` has passed; gives the best PSNR seen.
    double shows(const std::vector<std::uint8_t>& expected, double bar, std::chrono::seconds limit,
                 std::uint32_t width = 1920, std::uint32_t height = 1080) {
        copy_.resize(expected.size());
        std::unique_lock lock(mutex_);
        double best = 0;
        changed_.wait_for(lock, limit, [&] {
            const auto got = screen->copy_to(copy_.data(), copy_.size());
            if (got.width == width && got.height == height) best = media::testing::psnr(copy_, expected);
            return best >= bar;
        });
        return best;
    }

    media::ScreenRef screen = media::Screen::create();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> copy_;
};

}  // namespace bv::client::testing
