#pragma once
// The controller's video decoder thread, started joinable for a test. The
// product detaches it, as it ends by itself after its stream; a test that
// leaves it running can reach the process's exit, where the runtime it
// still uses is already gone. Declare it before whatever owns the session,
// so that the session ends, and with it the stream, before the wait.

#include <bv/client/session/video.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace bv::client::testing {

class DecoderThread {
public:
    DecoderThread() = default;
    DecoderThread(const DecoderThread&) = delete;
    DecoderThread& operator=(const DecoderThread&) = delete;
    ~DecoderThread() {
        if (!thread_.joinable()) return;
        if (ended_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the video decoder thread did not end after its stream";
            thread_.detach();
            return;
        }
        thread_.join();
    }

    // For start_video_decoder: the thread stays here, and the one handed
    // back for it to detach does nothing.
    ThreadStarter starter() {
        return [this](std::function<void()> body) {
            std::promise<void> done;
            ended_ = done.get_future();
            thread_ = std::thread([body = std::move(body), done = std::move(done)]() mutable {
                body();
                done.set_value();
            });
            return std::thread([] {});
        };
    }

private:
    std::thread thread_;
    std::future<void> ended_;
};

}  // namespace bv::client::testing
