/*
 * Sorts the streams a QUIC peer opens by their first byte, and gives QUIC and TCP sessions one way
 * to read the next control message. A background task accepts streams and starts a short task for
 * each, which puts the stream into the queue for its kind or refuses it. The listeners share those
 * queues, which close when the accept loop ends, so a waiting listener learns to stop. Callers
 * take a listener once per kind and call pump_step until it gives SessionEnded.
 */
#include <bv/session/stream_router.hpp>

#include <bv/runtime/timeout.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace bv::session {

namespace asio = boost::asio;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::array<StreamKind, 4> all_kinds{StreamKind::Video, StreamKind::Input, StreamKind::Cursor,
                                              StreamKind::Unused};

using Senders = std::map<StreamKind, std::shared_ptr<StreamQueue>>;

// Turns an IPv4 address wrapped in IPv6 form back into plain IPv4 with the same port; others come
// back unchanged. The is_v6 test comes first because to_v6 throws on an IPv4 address.
template <typename Address>
Address unmap(const Address& address) {
    const auto ip = address.address();
    if (!ip.is_v6() || !ip.to_v6().is_v4_mapped()) return address;
    return Address(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), address.port());
}

}  // namespace

std::optional<StreamKind> parse_stream_kind(std::uint8_t byte) {
    for (auto kind : all_kinds)
        if (static_cast<std::uint8_t>(kind) == byte) return kind;
    return std::nullopt;
}

const quic::TransportConfig& quic_transport_config() {
    static const quic::TransportConfig config = [] {
        quic::TransportConfig c;
        // Keep-alives every 5 seconds leave room for several to be lost before the 30-second idle
        // timeout ends a quiet connection.
        c.idle_timeout = std::chrono::seconds(30);
        c.keep_alive = std::chrono::seconds(5);
        c.peer_bidi_streams = 4;
        c.peer_uni_streams = 0;
        return c;
    }();
    return config;
}

asio::ip::udp::endpoint unmap_v4_address(const asio::ip::udp::endpoint& address) { return unmap(address); }
asio::ip::tcp::endpoint unmap_v4_address(const asio::ip::tcp::endpoint& address) { return unmap(address); }

// ---------------------------------------------------------------------------

awaitable<std::optional<quic::BiStream>> StreamListener::receive() {
    // The coroutine holds its own reference to the queue, so the listener may be moved or
    // destroyed during the wait.
    auto queue = queue_;
    auto [ec, stream] = co_await queue->receive(tuple_awaitable);
    if (ec || !stream || !*stream) co_return std::nullopt;
    co_return std::move(**stream);
}

awaitable<void> stream_router_task(quic::BiStream stream, Senders senders) {
    // Shared, because a successful try_send leaves the stream to the queue while a failed one
    // still needs it here for the refusal.
    auto shared = std::make_shared<quic::BiStream>(std::move(stream));
    std::array<std::uint8_t, 1> kind_byte{};
    auto read = co_await runtime::with_timeout(stream_kind_limit, shared->recv.read_exact(kind_byte));
    // `read` is empty when the time limit passed and holds a failure when the byte could not be
    // read; both lead to the refusal below, as do an unknown kind and a failed try_send.
    if (read && *read) {
        if (auto kind = parse_stream_kind(kind_byte[0])) {
            auto it = senders.find(*kind);
            if (it != senders.end() && it->second->try_send(shared)) co_return;
        }
    }
    shared->send.reset(refused_stream_code);
    shared->recv.stop(refused_stream_code);
}

namespace {

awaitable<void> route_streams(quic::Connection connection, Senders senders) {
    // However the task ends (the connection gone, or the router dropped),
    // the listeners learn that no more streams come.
    struct CloseAll {
        Senders& senders;
        ~CloseAll() {
            for (auto& [kind, queue] : senders) queue->close();
        }
    } close_all{senders};
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepted = co_await connection.accept_bi();
        if (!accepted) co_return;
        // Each stream is read in its own task, so a peer that opens one and sends nothing cannot
        // hold up the accept loop. The task gets a copy of the map and keeps the queues alive by
        // itself.
        asio::co_spawn(asio::make_strand(executor), stream_router_task(std::move(*accepted), senders),
                       [](std::exception_ptr) {});
    }
}

}  // namespace

StreamRouter::StreamRouter(quic::Connection connection, const asio::any_io_executor& executor) {
    Senders senders;
    for (auto kind : all_kinds) {
        // Capacity 1: one stream per kind can wait for its listener, and a further one arriving
        // before it is picked up is refused.
        auto queue = std::make_shared<StreamQueue>(executor, 1);
        senders.emplace(kind, queue);
        listeners_.emplace(kind, StreamListener(kind, queue));
    }
    routing_task_ = spawn_stoppable(executor, route_streams(std::move(connection), std::move(senders)));
}

StreamRouter::~StreamRouter() { routing_task_.stop(); }

// Each kind can be taken once: the entry is erased, so a second call for it gives nullopt. Under
// the mutex, two callers racing for one kind get a single listener between them.
std::optional<StreamListener> StreamRouter::take(StreamKind kind) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(kind);
    if (it == listeners_.end()) return std::nullopt;
    auto listener = std::move(it->second);
    listeners_.erase(it);
    return listener;
}

// ---------------------------------------------------------------------------

DirectSession DirectSession::from_quic(quic::Connection connection, quic::SendStream control_send,
                                       ControlReceiver control, TokenBucket control_bucket,
                                       const asio::any_io_executor& executor) {
    // The router gets a copy of the connection, so it has to be made before the next statement
    // moves the original away.
    auto router = std::make_unique<StreamRouter>(connection, executor);
    return DirectSession(QuicDirect{std::move(connection), std::move(control_send), std::move(control),
                                    control_bucket, std::move(router)});
}

DirectSession DirectSession::from_quic(QuicHandover handover, const asio::any_io_executor& executor) {
    return from_quic(std::move(handover.connection), std::move(handover.control_send), std::move(handover.control),
                     handover.control_bucket, executor);
}

DirectSession DirectSession::from_tcp(std::unique_ptr<SessionPump> pump) { return DirectSession(std::move(pump)); }

std::optional<InputSource> take_input_streams(DirectSession& session) {
    if (auto* quic = session.quic()) {
        if (auto listener = quic->router->take(StreamKind::Input)) return InputSource(std::move(*listener));
        return std::nullopt;
    }
    if (auto listener = session.tcp()->take_listener(net::mux_channel_input)) return InputSource(std::move(*listener));
    return std::nullopt;
}

// ---------------------------------------------------------------------------

namespace {

std::uint32_t end_reason(const Envelope& envelope) {
    if (!envelope.body) return 0;
    const auto* end = std::get_if<End>(&*envelope.body);
    return end ? end->reason : 0;
}

bool is_end(const Envelope& envelope) { return envelope.body && std::holds_alternative<End>(*envelope.body); }

awaitable<PumpStep> quic_step(QuicDirect& q) {
    auto entry = co_await q.control.receive();
    if (!entry) co_return SessionEnded{1};
    if (auto* end = std::get_if<ControlEnd>(&*entry))
        co_return SessionEnded{end->peer_code ? static_cast<std::uint32_t>(clamp_error_code(*end->peer_code)) : 1};
    auto& message = std::get<ControlMessage>(*entry);
    if (!token_bucket_allow(q.control_bucket, message.read_at)) {
        q.connection.close(1, "");
        co_return SessionEnded{1};
    }
    // Closing a QUIC connection drops data still in flight, so the send side is finished and given
    // a limited time to be acknowledged first. The outcome is ignored, since the session ends
    // either way.
    if (is_end(message.envelope)) {
        (void)q.control_send.finish();
        (void)co_await runtime::with_timeout(quic_drain_limit, q.control_send.wait_acked_or_stopped());
        q.connection.close(0, "");
        co_return SessionEnded{end_reason(message.envelope), true};
    }
    co_return std::move(message.envelope);
}

awaitable<PumpStep> tcp_step(SessionPump& pump) {
    auto entry = co_await recv_pump_message(pump);
    if (!entry) co_return SessionEnded{end_code(*pump.shared())};
    // A message on another channel is not decoded here; the caller gets its channel number and raw
    // bytes, and the session goes on.
    if (entry->first != net::mux_channel_control) co_return UnlistenedMessage{entry->first, std::move(entry->second)};
    auto envelope = decode_envelope(entry->second);
    if (!envelope) co_return SessionEnded{1};
    if (is_end(*envelope)) {
        co_await close_pump(pump);
        co_return SessionEnded{end_reason(*envelope), true};
    }
    co_return std::move(*envelope);
}

}  // namespace

awaitable<PumpStep> pump_step(DirectSession& session) {
    if (auto* quic = session.quic()) co_return co_await quic_step(*quic);
    co_return co_await tcp_step(*session.tcp());
}

}  // namespace bv::session
