#pragma once
// The controller peers' side of the host's video: the first decoded frame
// reported once with its time from the connect call, and the flows the
// host opens (video into the decoder, pointer messages drained).

#include "peer_lines.hpp"

#include <bv/client/session/video.hpp>
#include <bv/lan/video_stream.hpp>
#include <bv/media/screen.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/session/session_pump.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <variant>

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
inline awaitable<void> drain_pointer(lan::VideoIncoming cursor) {
    if (auto* channel = std::get_if<session::PumpListener>(&cursor)) {
        while (co_await channel->receive()) {
        }
        co_return;
    }
    auto& stream = std::get<session::quic::RecvStream>(cursor);
    for (;;) {
        auto read = co_await stream.read_some(4096);
        if (!read || read->empty()) co_return;
    }
}

inline awaitable<std::optional<session::quic::BiStream>> host_stream(session::DirectSession& session,
                                                             session::StreamKind kind) {
    auto listener = session.quic()->router->take(kind);
    if (!listener) co_return std::nullopt;
    co_return co_await listener->receive();
}

// The video (and pointer) flows the host opens, into the decoder.
inline awaitable<void> watch_video(session::DirectSession& session, media::ScreenRef screen, runtime::Runtime& rt,
                            runtime::TaskGroup& tasks) {
    if (auto* pump = session.tcp()) {
        auto chunks = pump->take_listener(net::mux_channel_video);
        if (auto cursor = pump->take_listener(net::mux_channel_pointer))
            tasks.spawn(drain_pointer(std::move(*cursor)));
        if (!chunks) co_return;
        client::VideoStream stream{std::move(*chunks), pump->shared()};
        client::start_video_decoder(std::move(stream), screen, [](client::SessionEvent) {}, rt);
        co_return;
    }
    // The pointer stream comes first when the host sends one.
    auto cursor = co_await host_stream(session, session::StreamKind::Cursor);
    if (cursor) tasks.spawn(drain_pointer(std::move(cursor->recv)));
    auto video = co_await host_stream(session, session::StreamKind::Video);
    if (!video) co_return;
    client::VideoStream stream{std::move(video->recv), std::move(video->send)};
    client::start_video_decoder(std::move(stream), screen, [](client::SessionEvent) {}, rt);
}

}  // namespace bv::client::peer
