#include <bv/client/host/serve.hpp>

#include "../cancellation.hpp"

#include <bv/client/host/x11_desktop.hpp>
#include <bv/lan/direct_flow.hpp>
#include <bv/runtime/first_of.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/peer_text.hpp>
#include <bv/session/quic_control.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace bv::client {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

bool has(const std::vector<std::string>& capabilities, std::string_view wanted) {
    return std::find(capabilities.begin(), capabilities.end(), wanted) != capabilities.end();
}

struct EndedBy {
    enum class Way { Host, Them, Lost } way;
    std::uint32_t value = 0;
};

awaitable<EndedBy> follow_session(session::DirectSession& session) {
    for (;;) {
        auto step = co_await session::pump_step(session);
        if (auto* ended = std::get_if<session::SessionEnded>(&step))
            co_return EndedBy{ended->peer_end ? EndedBy::Way::Them : EndedBy::Way::Lost, ended->code};
    }
}

awaitable<EndedBy> wait_end_signal(runtime::OneShot<std::monostate>::Receiver& signal) {
    (void)co_await signal.receive();
    co_return EndedBy{EndedBy::Way::Host, host_end_reason};
}

// Sends End{1} and closes, both best effort.
awaitable<void> end_from_host(session::DirectSession& session) {
    (void)co_await lan::send_end(session, host_end_reason);
    co_await lan::close_direct_session(session);
    co_return;
}

// Ends stopping_close_limit after the host's stop: the stop waits only so
// long for its sessions, and what a close has not done by then is dropped
// with the session.
awaitable<void> cut_at_stop(HostShared& shared) {
    auto [ec, never] = co_await shared.stopping.receive(asio::as_tuple(asio::use_awaitable));
    (void)never;
    if (ec) co_return;
    asio::steady_timer limit(co_await asio::this_coro::executor, stopping_close_limit);
    co_await limit.async_wait(asio::use_awaitable);
}

// What the serving task starts: its media tasks and the feedback readers
// they read from. Each ends before the serving task does.
struct Media {
    explicit Media(const runtime::Executor& executor) : tasks(executor) {}
    runtime::TaskGroup tasks;
    std::vector<std::shared_ptr<runtime::BoundedQueue<std::monostate>>> reader_ends;

    awaitable<void> end() {
        tasks.abort();
        co_await tasks.wait_empty();
        // The video task has dropped its feedback receiver, which stops the reader.
        for (auto& ended : reader_ends)
            if (ended) (void)co_await ended->receive(asio::as_tuple(asio::use_awaitable));
        reader_ends.clear();
    }
};

// Opens the streams of what the controller asked for and may have, and
// starts the input task and the host video loop.
awaitable<void> start_media(ServeArgs& args, Media& media, const LogFn& log) {
    auto& admitted = *args.admitted;
    auto& session = admitted.session;
    HostShared& shared = *args.shared;
    const auto& capabilities = admitted.peer.capabilities;
    if (args.video_refusal) {
        emit_host_event(shared, event::Status{*args.video_refusal});
        co_return;
    }
    if (!has(capabilities, capability_video)) {
        emit_host_event(shared, event::Status{"The other computer did not ask for the screen."});
        co_return;
    }
    const bool input = args.input_allowed && has(capabilities, capability_input);
    const bool pointer = has(capabilities, capability_cursor_shape);
    const bool positions = has(capabilities, capability_cursor_position);
    auto input_shared =
        std::make_shared<lan::HostInputState>((admitted.permissions & 1) != 0, std::chrono::steady_clock::now());
    if (input) {
        auto source = session::take_input_streams(session);
        auto injector = source ? x_input_injector(args.x_display, log) : nullptr;
        if (source && injector) media.tasks.spawn(receive_input(std::move(*source), input_shared, log, injector));
    }
    std::optional<lan::FlowSender> pointer_sink;
    if (pointer) pointer_sink = co_await lan::open_host_cursor(session);
    auto video = co_await lan::open_host_video(session, args.rt->executor());
    if (!video) {
        co_await media.end();
        emit_host_event(shared, event::Status{"The screen could not be sent (code 1)."});
        co_return;
    }
    media.reader_ends.push_back(video->feedback.reader_end());
    HostVideoArgs video_args;
    video_args.sender = std::make_unique<lan::VideoSender>(std::move(video->video), video_frames_in_flight);
    video_args.feedback = std::move(video->feedback);
    video_args.pointer = std::move(pointer_sink);
    video_args.send_positions = positions;
    video_args.shared = input_shared;
    video_args.log = log;
    video_args.x_display = args.x_display;
    if (video_args.pointer) video_args.cursor = x_cursor_watch(args.x_display);
    video_args.rt = args.rt;
    media.tasks.spawn(send_video(std::move(video_args)));
}

}  // namespace

awaitable<void> serve_controller(ServeArgs args) {
    auto& admitted = *args.admitted;
    auto& session = admitted.session;
    const bool tcp = lan::transport_of(session) == lan::Transport::Tcp;
    HostShared& shared = *args.shared;
    const auto address = lan::socket_address_text(admitted.address);
    emit_host_event(shared, event::SessionOpen{session::sanitize_peer_text(admitted.peer.name), address,
                                               admitted.permissions, tcp ? "Tcp" : "Quic",
                                               admitted.peer.account
                                                   ? std::optional(session::sanitize_peer_text(*admitted.peer.account))
                                                   : std::nullopt});
    std::optional<LoggedSession> logged;
    if (args.connections)
        logged.emplace(session_opened(args.connections, admitted.address, tcp, admitted.key, admitted.peer.name,
                                      admitted.permissions));
    auto log = log_callback(args.shared);

    Media media(co_await asio::this_coro::executor);
    std::optional<EndedBy> by;
    try {
        co_await start_media(args, media, log);
        auto ended = co_await runtime::first_of(follow_session(session), wait_end_signal(args.end_signal));
        // A step cut short by the cancellation may read as a lost session.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) by = std::visit([](EndedBy e) { return e; }, ended);
    } catch (...) {
        // Cancelled: the media still end first; no closing event, and the
        // dropped session ends the connection.
    }
    co_await keep_running_after_cancellation();
    // The media tasks go first: they write on the session's streams.
    co_await media.end();
    // Free before the controller hears of the end, so that it may come back
    // at once.
    session::release_session_slot(admitted.slot);
    if (!by) co_return;
    switch (by->way) {
        case EndedBy::Way::Host: {
            auto ending = end_from_host(session);
            (void)co_await runtime::first_of(std::move(ending), cut_at_stop(shared));
            if (logged) logged->ended(static_cast<std::uint32_t>(SessionEnd::ByUs), host_end_reason);
            emit_host_event(shared, event::SessionEnded{"you", "You ended the session."});
            break;
        }
        case EndedBy::Way::Them:
            if (logged) logged->ended(static_cast<std::uint32_t>(SessionEnd::ByPeer), by->value);
            emit_host_event(shared, event::SessionEnded{"them", "The other computer ended the session."});
            break;
        case EndedBy::Way::Lost:
            if (logged) logged->ended(static_cast<std::uint32_t>(SessionEnd::Lost), by->value);
            emit_host_event(shared, event::SessionEnded{
                                        "lost", "The connection was lost (code " + std::to_string(by->value) + ")."});
            break;
    }
}

}  // namespace bv::client
