/*
 * Runs a session's bytes over TLS on a TCP socket: encrypting and sending, the TLS handshake, and
 * then the session handshake that comes before normal traffic. The TLS object does no input or
 * output itself; received bytes are fed in, and the records it makes are taken out and written to
 * the socket. It sits behind a mutex that is held just for those calls and let go before a
 * coroutine waits. drive_tls_handshake comes first, and the plaintext it returns is what
 * handshake_tcp accepts as `leftover`; that loop ends with either a TcpHandover or a TcpEnded.
 */
#include <bv/session/tcp_transport.hpp>

#include <bv/crypto/constants.hpp>
#include <bv/runtime/first_of.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/epoll_socket.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

namespace bv::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

SessionError pipe_error(const boost::system::error_code& ec) { return {SessionError::Pipe{std::error_code(ec)}}; }

SessionError timeout_error() { return {SessionError::Timeout{}}; }

}  // namespace

// Returns whether the peer has closed its side of TLS. An empty `received` is allowed;
// tls_handshake_steps uses one to make the client produce its first flight.
SessionResult<bool> tls_receive(const SharedTls& tls, ByteView received, Bytes& plaintext) {
    std::lock_guard lock(tls->mutex);
    // Decrypted straight onto `plaintext`; what was decrypted before a
    // failing record is still the peer's.
    auto processed = tls->tls.process_received(received, plaintext);
    if (!processed) return std::unexpected(SessionError{SessionError::Tls{processed.error().tls_text()}});
    return tls->tls.peer_closed();
}

// Sends what the socket takes right now and returns the count. A short count is no error: of
// 10,000 bytes the socket may take 6,000 and then report EAGAIN, which gives 6,000 and leaves the
// rest to the caller.
std::expected<std::size_t, boost::system::error_code> send_now(int fd, ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT avoids blocking whatever the socket's mode, and MSG_NOSIGNAL turns a broken
        // connection into an error code instead of a SIGPIPE that could end the process.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
        }
    }
    return sent;
}

namespace {

// Whatever send_now left, written by waiting on the socket.
awaitable<SessionResult<void>> write_rest(Socket& socket, ByteView bytes) {
    auto sent = send_now(socket.native_handle(), bytes);
    if (!sent) co_return std::unexpected(pipe_error(sent.error()));
    bytes = bytes.subspan(*sent);
    if (bytes.empty()) co_return SessionResult<void>{};
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
    (void)written;
    if (ec) co_return std::unexpected(pipe_error(ec));
    co_return SessionResult<void>{};
}

awaitable<SessionResult<void>> write_rest(EpollSocket& socket, ByteView bytes) {
    // Being writable does not promise room for everything, so each wake-up leads to another
    // send_now and, if bytes remain, another wait.
    for (;;) {
        auto sent = send_now(socket.native_handle(), bytes);
        if (!sent) co_return std::unexpected(pipe_error(sent.error()));
        bytes = bytes.subspan(*sent);
        if (bytes.empty()) co_return SessionResult<void>{};
        if (auto ec = co_await socket.wait_writable()) co_return std::unexpected(pipe_error(ec));
    }
}

void shutdown_sending(Socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
}

void shutdown_sending(EpollSocket& socket) { socket.shutdown_send(); }

Bytes take_records(const SharedTls& tls) {
    std::lock_guard lock(tls->mutex);
    return tls->tls.take_pending_records();
}

template <typename S>
awaitable<SessionResult<void>> flush_records(S& socket, const SharedTls& tls) {
    // Named so that the bytes live in this coroutine's frame until write_rest, which only views
    // them, has finished.
    const Bytes records = take_records(tls);
    if (records.empty()) co_return SessionResult<void>{};
    co_return co_await write_rest(socket, records);
}

}  // namespace

awaitable<SessionResult<void>> flush_tls(Socket& socket, const SharedTls& tls) {
    return flush_records(socket, tls);
}

awaitable<SessionResult<void>> flush_tls(EpollSocket& socket, const SharedTls& tls) {
    return flush_records(socket, tls);
}

namespace {

awaitable<SessionResult<Bytes>> tls_handshake_steps(Socket& socket, const SharedTls& tls) {
    Bytes buffer(tcp_read_size, 0);
    Bytes plaintext;
    // The client speaks first: its first flight is made by the first pass.
    if (auto started = tls_receive(tls, {}, plaintext); !started) {
        (void)co_await flush_tls(socket, tls);
        co_return std::unexpected(started.error());
    }
    for (;;) {
        // Flushed before the state is checked, so that our own last flight goes out even when the
        // handshake is already complete on this side.
        if (auto flushed = co_await flush_tls(socket, tls); !flushed) co_return std::unexpected(flushed.error());
        {
            std::lock_guard lock(tls->mutex);
            // Application data can arrive together with the peer's last handshake bytes; it is
            // already decrypted, so it is returned rather than lost.
            if (!tls->tls.is_handshaking()) co_return plaintext;
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple_awaitable);
        if (ec == asio::error::eof) co_return std::unexpected(SessionError{SessionError::Closed{}});
        if (ec) co_return std::unexpected(pipe_error(ec));
        if (n == 0) co_return std::unexpected(SessionError{SessionError::Closed{}});
        if (auto received = tls_receive(tls, ByteView(buffer.data(), n), plaintext); !received) {
            (void)co_await flush_tls(socket, tls);  // the alert, if TLS queued one
            co_return std::unexpected(received.error());
        }
    }
}

// `unsent`: records already taken out of TLS that go first.
template <typename S>
awaitable<SessionResult<void>> write_steps(S& socket, const SharedTls& tls, ByteView plaintext, Bytes unsent,
                                           bool accepted_before) {
    // TLS records must arrive in the order they were encrypted, so the old ones go before new
    // plaintext is turned into more.
    if (auto written = co_await write_rest(socket, unsent); !written) co_return written;
    while (!plaintext.empty()) {
        std::size_t accepted;
        {
            std::lock_guard lock(tls->mutex);
            accepted = tls->tls.write_plaintext(plaintext);
        }
        plaintext = plaintext.subspan(accepted);
        if (auto flushed = co_await flush_records(socket, tls); !flushed) co_return flushed;
        if (plaintext.empty()) break;
        // One pass that accepts nothing is allowed after a pass that accepted something, since the
        // flush may have made room. With `accepted_before` true and two passes accepting 0, the
        // first only clears it and the second ends with no_buffer_space, which keeps the loop from
        // spinning forever.
        if (accepted == 0 && !accepted_before)
            co_return std::unexpected(pipe_error(asio::error::make_error_code(asio::error::no_buffer_space)));
        accepted_before = accepted != 0;
    }
    co_return SessionResult<void>{};
}

// One attempt that never waits for the socket. What did not go out is copied into the result, so
// the caller's `records` buffer can be reused: with 100 bytes of records and 60 sent, the rest
// holds the last 40 plus any plaintext TLS did not accept. Sending happens after the lock is
// released, so two writes on one connection must not overlap, or records could go out of order.
template <typename S>
SessionResult<TlsWriteRest> write_now(S& socket, const SharedTls& tls, ByteView plaintext, Bytes& records) {
    std::size_t accepted;
    {
        std::lock_guard lock(tls->mutex);
        accepted = tls->tls.write_plaintext(plaintext);
        tls->tls.swap_pending_records(records);
    }
    plaintext = plaintext.subspan(accepted);
    auto sent = send_now(socket.native_handle(), records);
    if (!sent) return std::unexpected(pipe_error(sent.error()));
    TlsWriteRest rest;
    rest.accepted = accepted != 0;
    if (*sent == records.size() && plaintext.empty()) return rest;
    rest.records.assign(records.begin() + std::ptrdiff_t(*sent), records.end());
    rest.plaintext.assign(plaintext.begin(), plaintext.end());
    return rest;
}

// `rest` is taken by value because write_steps merely views rest.plaintext; the copy in this frame
// stays alive across the wait. One time limit covers the whole remainder, and its expiry is
// reported as Timeout, apart from socket errors.
template <typename S>
awaitable<SessionResult<void>> finish_write(S& socket, const SharedTls& tls, TlsWriteRest rest) {
    if (rest.empty()) co_return SessionResult<void>{};
    auto result = co_await runtime::with_timeout(
        tls_write_limit, write_steps(socket, tls, rest.plaintext, std::move(rest.records), rest.accepted));
    if (!result) co_return std::unexpected(timeout_error());
    co_return std::move(*result);
}

template <typename S>
awaitable<SessionResult<void>> write_timed(S& socket, const SharedTls& tls, ByteView plaintext, Bytes& records) {
    // First pass without a timer: on a healthy connection the socket takes
    // everything at once, and arming the time limit would cost more than
    // the write.
    auto rest = write_now(socket, tls, plaintext, records);
    if (!rest) co_return std::unexpected(rest.error());
    if (rest->empty()) co_return SessionResult<void>{};
    co_return co_await finish_write(socket, tls, std::move(*rest));
}

}  // namespace

awaitable<SessionResult<Bytes>> drive_tls_handshake(Socket& socket, const SharedTls& tls) {
    auto result = co_await runtime::with_timeout(tls_handshake_limit, tls_handshake_steps(socket, tls));
    if (!result) co_return std::unexpected(timeout_error());
    co_return std::move(*result);
}

// Pairs with finish_tls_write: the first does what is possible without a coroutine, and a result
// that is not empty has to go to the second before anything else is written.
SessionResult<TlsWriteRest> write_tls_now(EpollSocket& socket, const SharedTls& tls, ByteView plaintext,
                                          Bytes& records) {
    return write_now(socket, tls, plaintext, records);
}

awaitable<SessionResult<void>> finish_tls_write(EpollSocket& socket, const SharedTls& tls, TlsWriteRest rest) {
    return finish_write(socket, tls, std::move(rest));
}

awaitable<SessionResult<void>> write_tls_timed(Socket& socket, const SharedTls& tls, ByteView plaintext) {
    Bytes records;
    // Awaited here rather than returned directly, because `records` is a local that write_timed
    // holds by reference.
    co_return co_await write_timed(socket, tls, plaintext, records);
}

awaitable<SessionResult<void>> write_tls_timed(EpollSocket& socket, const SharedTls& tls, ByteView plaintext,
                                               Bytes& records) {
    return write_timed(socket, tls, plaintext, records);
}

Bytes collect_ready_frames(net::MuxSender& sender) {
    Bytes out;
    while (net::append_next_mux_frame(sender, out)) {
    }
    return out;
}

awaitable<SessionResult<void>> send_envelope_tcp(net::MuxSender& sender, Socket& socket, const SharedTls& tls,
                                                 const Envelope& envelope) {
    auto encoded = encode_envelope(envelope);
    // Checked before mux_enqueue, so an oversized envelope leaves the sender as it was.
    if (encoded.size() > max_envelope_size) co_return std::unexpected(SessionError{SessionError::TooLarge{}});
    net::mux_enqueue(sender, net::mux_channel_control, std::move(encoded));
    auto plaintext = collect_ready_frames(sender);
    co_return co_await write_tls_timed(socket, tls, plaintext);
}

namespace {

template <typename S>
awaitable<void> close_steps(S& socket, const SharedTls& tls) {
    (void)co_await flush_records(socket, tls);
    // Only after the flush: once the sending side is shut, the close notice could no longer go
    // out. A failed flush is ignored and the shutdown still follows.
    shutdown_sending(socket);
}

// The time limit matters when the peer has stopped reading, since the flush could then wait for
// room without end.
template <typename S>
awaitable<void> close_connection(S& socket, const SharedTls& tls) {
    {
        std::lock_guard lock(tls->mutex);
        tls->tls.send_close_notify();
    }
    (void)co_await runtime::with_timeout(tls_close_limit, close_steps(socket, tls));
}

}  // namespace

awaitable<void> close_tcp(Socket& socket, const SharedTls& tls) { return close_connection(socket, tls); }

awaitable<void> close_tcp(EpollSocket& socket, const SharedTls& tls) { return close_connection(socket, tls); }

std::optional<BindingValue> export_binding_tcp(const SharedTls& tls, const ChannelBinding& context) {
    std::lock_guard lock(tls->mutex);
    return crypto::binding_value(tls->tls, context);
}

Exporter box_tls_connection(SharedTls tls) {
    // The lambda owns a share of the TLS object, so the exporter works for as long as someone
    // holds it.
    return [tls = std::move(tls)](const ChannelBinding& context) { return export_binding_tcp(tls, context); };
}

std::expected<std::uint16_t, crypto::AlpnFailure> tcp_alpn_version(const SharedTls& tls, std::uint16_t minimum) {
    std::optional<Bytes> negotiated;
    {
        std::lock_guard lock(tls->mutex);
        negotiated = tls->tls.alpn_protocol();
    }
    if (!negotiated) return crypto::parse_alpn(std::nullopt, minimum);
    return crypto::parse_alpn(ByteView(*negotiated), minimum);
}

std::optional<Bytes> tcp_peer_certificate(const SharedTls& tls) {
    std::lock_guard lock(tls->mutex);
    auto certificates = tls->tls.peer_certificates();
    if (certificates.empty()) return std::nullopt;
    return std::move(certificates.front());
}

// Gives back one item per call, so the decoder may hold more afterwards; the caller should wait
// for bytes only after NeedMoreBytes. In both mux calls a failed outer result is a fault, and an
// empty inner one means that nothing is complete yet. Channels other than control and mux are
// faults at this stage.
HandshakeItem receive_handshake_tcp(net::MuxDecoder& decoder, net::MuxReceiver& receiver) {
    for (;;) {
        auto frame = net::decode_mux_frame(decoder);
        if (!frame) return HandshakeFault{};
        if (!*frame) return NeedMoreBytes{};
        auto message = net::mux_receive(receiver, std::move(**frame));
        if (!message) return HandshakeFault{};
        if (!*message) continue;
        auto& [channel, bytes] = **message;
        if (channel == net::mux_channel_control) {
            auto envelope = decode_envelope(bytes);
            if (!envelope) return HandshakeFault{};
            return std::move(*envelope);
        }
        if (channel == net::mux_channel_mux) {
            auto control = net::parse_mux_control(bytes);
            if (!control) return HandshakeFault{};
            if (auto* ping = std::get_if<net::MuxPing>(&*control)) return std::move(*ping);
            return IgnoredControl{};
        }
        return HandshakeFault{};
    }
}

ActionList fail_protocol() { return fail_session(ErrorCode::Protocol); }

// ---------------------------------------------------------------------------

namespace {

// The person's answer, carried from its waiting task to the driver, which
// runs on the same strand.
struct PromptState {
    std::optional<bool> answer;
    // Borrowed from handshake_tcp, whose timer it points to; null when that function is not there
    // to be woken.
    asio::steady_timer* wake = nullptr;
    bool pending = false;
    std::uint64_t generation = 0;
};

struct Driver {
    Socket socket;
    SharedTls tls;
    HandshakeRole role;
    PromptHook prompt_hook;
    net::MuxDecoder decoder;
    net::MuxReceiver receiver = net::new_mux_receiver();
    net::MuxSender sender = net::new_mux_sender(net::max_payload);
    TokenBucket pings;
    std::deque<HandshakeAction> pending;
    ActionList collected;
    bool first_message_seen = false;
    std::shared_ptr<PromptState> prompt = std::make_shared<PromptState>();
    std::shared_ptr<asio::cancellation_signal> prompt_cancel;

    // `leftover` is plaintext that already arrived behind the TLS handshake; the decoder starts
    // with it, so it is handled before the first read.
    Driver(Socket s, SharedTls t, HandshakeRole r, PromptHook hook, ByteView leftover)
        : socket(std::move(s)),
          tls(std::move(t)),
          role(std::move(r)),
          prompt_hook(std::move(hook)),
          decoder(leftover),
          pings(ping_bucket(std::chrono::steady_clock::now())) {}

    void queue(ActionList actions) {
        for (auto& a : actions) pending.push_back(std::move(a));
    }

    void stop_prompt_waiter() {
        if (prompt_cancel) prompt_cancel->emit(asio::cancellation_type::terminal);
        prompt_cancel.reset();
    }

    // Waits for the hook's answer in a task of its own on the driver's
    // strand, so that the driver's own waiting never loses it.
    void await_prompt(asio::any_io_executor executor, PromptReceiver answer) {
        // A new prompt replaces the old one. If the first waiter has generation 1 and still wakes
        // after a second prompt made it 2, the comparison fails and its answer is dropped.
        stop_prompt_waiter();
        auto state = prompt;
        state->pending = true;
        state->answer.reset();
        const auto generation = ++state->generation;
        auto cancel = std::make_shared<asio::cancellation_signal>();
        prompt_cancel = cancel;
        // The lambda is handed to co_spawn uncalled so that its captures live as long as the
        // coroutine. `executor` must be the driver's strand, because PromptState has no lock.
        asio::co_spawn(
            executor,
            [state, generation, answer = std::move(answer)]() mutable -> awaitable<void> {
                auto value = co_await answer.receive();
                if (state->generation != generation) co_return;
                // A receiver that yields no value counts as a no.
                state->answer = value.value_or(false);
                // The answer is stored before the timer is cancelled, so the woken driver finds
                // it.
                if (state->wake) state->wake->cancel();
            },
            // The handler keeps the signal alive as long as its slot is in use.
            asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    }

    // Moves the connection out, so the driver is finished afterwards. The ping bucket is carried
    // over with what is already spent, while the control bucket starts fresh; blocking mode is set
    // again because handshake_tcp switched it off.
    TcpHandover handover(std::uint32_t permissions) {
        decoder.session_open = true;
        boost::system::error_code ignored;
        socket.non_blocking(false, ignored);
        return TcpHandover{std::move(socket),
                           std::move(tls),
                           std::move(decoder),
                           std::move(receiver),
                           std::move(sender),
                           pings,
                           control_bucket(std::chrono::steady_clock::now()),
                           permissions,
                           std::move(collected)};
    }
};

}  // namespace

namespace {

struct ActionsDone {};  // every pending action carried out
struct Finished {
    TcpOutcome outcome;
};

// Works through the queue in order, including actions that are added meanwhile. Finished leaves
// the remaining ones undone, and action kinds not handled here are collected for the caller.
awaitable<std::variant<ActionsDone, Finished>> run_actions(Driver& d) {
    auto executor = co_await asio::this_coro::executor;
    while (!d.pending.empty()) {
        auto action = co_await take_due_action(d.pending);
        if (auto* send = std::get_if<action::Send>(&action)) {
            // A named value: GCC 12 mishandles temporaries with strings
            // inside a co_await expression.
            const Envelope envelope{std::move(send->body)};
            auto sent = co_await send_envelope_tcp(d.sender, d.socket, d.tls, envelope);
            if (!sent) {
                co_await close_tcp(d.socket, d.tls);
                co_return Finished{TcpEnded{1, std::move(d.collected)}};
            }
        } else if (std::holds_alternative<action::Prompt>(action)) {
            // Without a hook nobody can be asked, so the prompt is answered no at once.
            if (d.prompt_hook) {
                d.await_prompt(executor, d.prompt_hook());
            } else {
                auto actions = co_await run_role_prompt_answer(d.role, false);
                d.queue(std::move(actions));
            }
        } else if (auto* open = std::get_if<action::Open>(&action)) {
            d.stop_prompt_waiter();
            // Read first: `open` points into `action`, which the next line moves away.
            const auto permissions = open->permissions;
            d.collected.push_back(std::move(action));
            co_return Finished{d.handover(permissions)};
        } else if (auto* fail = std::get_if<action::Fail>(&action)) {
            d.stop_prompt_waiter();
            co_await close_tcp(d.socket, d.tls);
            co_return Finished{TcpEnded{fail->code, std::move(d.collected)}};
        } else {
            d.collected.push_back(std::move(action));
        }
    }
    co_return ActionsDone{};
}

// What woke the driver while it had nothing to decode.
enum class Wake { Readable, Prompt, Tick };

}  // namespace

// Each round carries out pending actions, decodes one item, and waits only when nothing is left to
// decode. Handling an item leads back to the top, so the reply to one message is sent before the
// next message is looked at.
awaitable<TcpOutcome> handshake_tcp(Socket socket, SharedTls tls, Bytes leftover, HandshakeRole role,
                                    ActionList initial_actions, PromptHook prompt_hook) {
    auto executor = co_await asio::this_coro::executor;
    Driver d(std::move(socket), std::move(tls), std::move(role), std::move(prompt_hook), leftover);
    d.queue(std::move(initial_actions));
    d.socket.non_blocking(true);

    asio::steady_timer wake(executor);
    d.prompt->wake = &wake;
    // Runs on every way out, including cancellation. The prompt task shares PromptState and could
    // outlive this function, so the pointer to the local timer has to be cleared before the timer
    // is destroyed; declaring `unhook` after `wake` gives that order.
    struct Unhook {
        Driver& d;
        ~Unhook() {
            d.prompt->wake = nullptr;
            d.stop_prompt_waiter();
        }
    } unhook{d};

    Bytes buffer(tcp_read_size, 0);
    auto next_tick = std::chrono::steady_clock::now() + 1s;
    std::minstd_rand random(std::random_device{}());

    for (;;) {
        // Step 2: the pending actions.
        auto ran = co_await run_actions(d);
        if (auto* finished = std::get_if<Finished>(&ran)) co_return std::move(finished->outcome);

        // Step 3: everything already decodable.
        auto item = receive_handshake_tcp(d.decoder, d.receiver);
        if (auto* envelope = std::get_if<Envelope>(&item)) {
            if (!d.first_message_seen) {
                d.first_message_seen = true;
                if (d.role.first_message_check && !d.role.first_message_check()) {
                    d.queue(fail_busy());
                    continue;
                }
            }
            // Named first: GCC 12 mishandles owning temporaries in a co_await expression.
            std::optional<EnvelopeBody> body = std::move(envelope->body);
            auto actions = co_await run_role_message(d.role, std::move(body), std::chrono::steady_clock::now());
            d.queue(std::move(actions));
            continue;
        }
        if (auto* ping = std::get_if<net::MuxPing>(&item)) {
            // Each ping costs a pong, so a flood beyond the bucket ends the handshake instead of
            // being answered.
            if (!token_bucket_allow(d.pings, std::chrono::steady_clock::now())) {
                d.queue(fail_protocol());
                continue;
            }
            net::mux_enqueue(d.sender, net::mux_channel_mux, net::encode_mux_control(net::MuxPong{ping->payload}));
            auto frames = collect_ready_frames(d.sender);
            if (auto written = co_await write_tls_timed(d.socket, d.tls, frames); !written) {
                co_await close_tcp(d.socket, d.tls);
                co_return TcpEnded{1, std::move(d.collected)};
            }
            continue;
        }
        if (std::holds_alternative<IgnoredControl>(item)) continue;
        if (std::holds_alternative<HandshakeFault>(item)) {
            d.queue(fail_protocol());
            continue;
        }

        // Step 4: wait for bytes, the person's answer or the next tick.
        bool readable = false;
        for (;;) {
            // Checked before each wait, because cancelling a timer nobody waits on has no effect:
            // an answer that came while an action was running would otherwise stay unseen until
            // the tick.
            if (d.prompt->answer || std::chrono::steady_clock::now() >= next_tick) break;
            wake.expires_at(next_tick);
            auto woke = co_await runtime::first_of(d.socket.async_wait(Socket::wait_read, tuple_awaitable),
                                                   wake.async_wait(tuple_awaitable));
            if (woke.index() == 0) {
                readable = true;
                break;
            }
        }
        std::vector<Wake> ready;
        if (readable) ready.push_back(Wake::Readable);
        if (d.prompt->answer) ready.push_back(Wake::Prompt);
        if (std::chrono::steady_clock::now() >= next_tick) ready.push_back(Wake::Tick);
        if (ready.empty()) continue;
        // Picks at random among what is ready, so steady traffic cannot starve the answer or the
        // tick. With bytes and a tick both ready, each has about one chance in two; the loser
        // stays ready for a later round.
        const Wake chosen = ready[random() % ready.size()];

        if (chosen == Wake::Prompt) {
            const bool yes = *d.prompt->answer;
            d.prompt->answer.reset();
            d.prompt->pending = false;
            auto actions = co_await run_role_prompt_answer(d.role, yes);
            d.queue(std::move(actions));
            continue;
        }
        if (chosen == Wake::Tick) {
            const auto now = std::chrono::steady_clock::now();
            while (next_tick <= now) next_tick += 1s;
            auto actions = co_await run_role_timeout(d.role, now);
            d.queue(std::move(actions));
            continue;
        }
        boost::system::error_code ec;
        const std::size_t n = d.socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec || n == 0) co_return TcpEnded{1, std::move(d.collected)};
        Bytes plaintext;
        auto received = tls_receive(d.tls, ByteView(buffer.data(), n), plaintext);
        // A TLS failure may have queued an alert, which is flushed before sending is shut down.
        if (!received) {
            (void)co_await flush_tls(d.socket, d.tls);
            d.socket.shutdown(Socket::shutdown_send, ec);
            co_return TcpEnded{1, std::move(d.collected)};
        }
        d.decoder.append(plaintext);
    }
}

}  // namespace bv::session
