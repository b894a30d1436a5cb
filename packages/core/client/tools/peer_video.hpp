#pragma once
// The controller peers' side of the host's video: the first decoded frame
// reported once with its time from the connect call, and the flows the
// host opens (video into the decoder, pointer messages drained).

#include "peer_lines.hpp"

#include <bv/client/session/video.hpp>
#include <bv/lan/direct_flow.hpp>
#include <bv/media/screen.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace bv::client::peer {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

struct FirstFrame {
    Clock::time_point connect_called;
    std::atomic<bool> seen{false};
    media::Screen* screen = nullptr;
};

inline void on_frame(void* user) {
    auto& first = *static_cast<FirstFrame*>(user);
    if (first.seen.exchange(true)) return;
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - first.connect_called).count();
    const auto size = first.screen->copy_to(nullptr, 0);
    char text[96];
    std::snprintf(text, sizeof text, "frame ms=%.1f size=%ux%u", ms, size.width, size.height);
    say(text);
}

// Reads the pointer messages the host sends, so that their flow never stalls.
inline awaitable<void> drain_pointer(lan::FlowIncoming cursor) {
    for (;;) {
        auto message = co_await lan::read_pointer_message(cursor);
        if (!message) co_return;
    }
}

// The video (and pointer) flows the host opens, into the decoder. The
// pointer stream comes first when the host sends one.
inline awaitable<void> watch_video(session::DirectSession& session, media::ScreenRef screen, runtime::Runtime& rt,
                                   runtime::TaskGroup& tasks, bool pointer = true) {
    // Without the pointer capabilities the host sends no pointer stream.
    if (pointer) {
        auto cursor = co_await lan::take_cursor_stream(session);
        if (cursor) {
            auto draining = drain_pointer(std::move(*cursor));
            tasks.spawn(std::move(draining));
        }
    }
    auto video = co_await lan::take_video_stream(session);
    if (!video) co_return;
    client::start_video_decoder(std::move(*video), screen, [](client::SessionEvent) {}, rt);
}

}  // namespace bv::client::peer
