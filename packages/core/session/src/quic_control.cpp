/*
 * Carries control messages over a QUIC stream as length-prefixed frames and drives the handshake
 * on top of them. A reader coroutine decodes frames into a bounded queue, and the handshake loop
 * takes from that queue, a one-second tick and the answer to a prompt. Each event goes to the
 * role, whose resulting actions are queued and run before the loop waits again. The loop ends
 * either by closing the connection with a code or by handing connection, send stream and receiver
 * over to the session. Small helpers expose the connection's key exporter, ALPN version and peer
 * certificate.
 */
#include <bv/session/quic_control.hpp>

#include <bv/crypto/constants.hpp>
#include <bv/runtime/timeout.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <limits>
#include <random>

namespace bv::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Errors arrive as the first element of the result instead of being thrown, so a closed queue is
// handled as an ordinary case.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}

// The header is a big-endian byte count of the body alone: 00 00 01 2c announces 300 bytes. A
// length equal to the limit is accepted. Checking here lets the reader refuse a frame before it
// allocates memory for it.
std::optional<std::uint32_t> control_frame_length(std::span<const std::uint8_t, 4> header) {
    const std::uint32_t length = base::get_be<std::uint32_t>(ByteView(header.data(), header.size()));
    if (length > max_control_message) return std::nullopt;
    return length;
}

std::optional<Bytes> encode_control_frame(const Envelope& envelope) {
    const Bytes body = encode_envelope(envelope);
    // The limit applies to the body, as on the reading side, so a frame may be 4 bytes longer: a
    // 300-byte body makes a 304-byte frame.
    if (body.size() > max_control_message) return std::nullopt;
    Bytes frame;
    frame.reserve(4 + body.size());
    base::put_be<std::uint32_t>(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::string QuicSendError::display() const {
    switch (kind) {
        case Kind::TooLarge:
            return "control message over 64 KiB";
        case Kind::TimedOut:
            return "no answer in time";
        case Kind::Stream:
            break;
    }
    return stream ? stream->display() : std::string("stream error");
}

awaitable<std::expected<void, QuicSendError>> send_envelope_quic(quic::SendStream& stream, const Envelope& envelope) {
    // The frame is a local of this coroutine because write_all sees it through a view and may
    // suspend before it has copied everything.
    auto frame = encode_control_frame(envelope);
    if (!frame) co_return std::unexpected(QuicSendError{QuicSendError::Kind::TooLarge, std::nullopt});
    // The result is nested: the outer layer is empty when time ran out, the inner one holds the
    // stream's own error. After a failure part of the frame may already be queued, so the stream
    // may no longer stand at a frame boundary and should carry no further messages.
    auto written = co_await runtime::with_timeout(quic_write_limit, stream.write_all(*frame));
    if (!written) co_return std::unexpected(QuicSendError{QuicSendError::Kind::TimedOut, std::nullopt});
    if (!*written) co_return std::unexpected(QuicSendError{QuicSendError::Kind::Stream, written->error()});
    co_return std::expected<void, QuicSendError>{};
}

// ---------------------------------------------------------------------------

PumpTask spawn_stoppable(const asio::any_io_executor& executor, awaitable<void> body) {
    PumpTask task{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>(), {}};
    // Nothing is ever put into this queue here; its closing is the message. The completion handler
    // closes it whether the body returned or threw, and the exception itself is dropped.
    task.finished = std::make_shared<runtime::BoundedQueue<std::monostate>>(task.strand, 1);
    // The body runs on the task's strand. A cancellation signal is not thread-safe, so whoever
    // stops the task must emit it on that same strand.
    asio::co_spawn(task.strand, std::move(body),
                   // The handler keeps the signal alive while its slot is in use.
                   asio::bind_cancellation_slot(
                       task.cancel->slot(),
                       [cancel = task.cancel, finished = task.finished](std::exception_ptr) { finished->close(); }));
    return task;
}

awaitable<std::optional<ControlQueueEntry>> ControlReceiver::receive() {
    // An entry put back by the handshake comes before anything in the queue, which keeps messages
    // in order.
    if (held_) {
        auto entry = std::move(held_);
        held_.reset();
        co_return entry;
    }
    // The local copy keeps the queue alive while this coroutine is suspended.
    auto queue = queue_;
    auto [ec, entry] = co_await queue->receive(tuple_awaitable);
    if (ec) co_return std::nullopt;
    co_return std::move(entry);
}

std::optional<std::uint32_t> peer_close_code32(const quic::Connection& connection) {
    auto code = connection.peer_close_code();
    // QUIC close codes can be up to 62 bits long. 4294967295 still fits, while 4294967296 is
    // reported as no code rather than cut down to 0.
    if (!code || *code > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*code);
}

awaitable<void> read_control_quic(quic::RecvStream stream, quic::Connection connection,
                                  std::shared_ptr<ControlHandoverQueue> queue) {
    // Any reason to stop reading (clean end, oversized length, undecodable
    // message, stream error) ends the same way.
    for (;;) {
        std::array<std::uint8_t, 4> header{};
        if (!co_await stream.read_exact(header)) break;
        auto length = control_frame_length(header);
        if (!length) break;
        // The length has passed the limit by now, so the peer cannot make this allocation
        // arbitrarily large. A length of 0 reads nothing and leaves it to decode_envelope to
        // accept or refuse the empty body.
        Bytes body(*length, 0);
        if (!co_await stream.read_exact(body)) break;
        auto envelope = decode_envelope(body);
        if (!envelope) break;
        // Named rather than a temporary inside co_await: GCC 12 copies such
        // temporaries bytewise.
        ControlQueueEntry entry{ControlMessage{std::move(*envelope), std::chrono::steady_clock::now()}};
        // The next frame is read only after the queue has taken this one. Until then further bytes
        // stay in the stream, and their flow-control room is not returned to the peer.
        auto [ec, accepted] = co_await queue->send(std::move(entry), tuple_awaitable);
        if (ec || !accepted) co_return;  // the receiver is gone
    }
    // The end marker is queued behind the messages already read, so the receiver sees those first.
    // It carries the peer's close code if there is one, and the queue closes only after it.
    ControlQueueEntry end{ControlEnd{peer_close_code32(connection)}};
    auto [ec, accepted] = co_await queue->send(std::move(end), tuple_awaitable);
    (void)ec;
    (void)accepted;
    queue->close();
}

ControlReceiver start_quic_pump(quic::RecvStream stream, quic::Connection connection,
                                asio::any_io_executor executor) {
    auto queue = std::make_shared<ControlHandoverQueue>(executor, control_queue_size);
    // The reader gets its own reference to the queue; the original is moved into the receiver
    // afterwards.
    auto reader = spawn_stoppable(executor, read_control_quic(std::move(stream), std::move(connection), queue));
    return ControlReceiver(std::move(queue), std::move(reader));
}

// ---------------------------------------------------------------------------

std::optional<BindingValue> export_binding_quic(const quic::Connection& connection, const ChannelBinding& context) {
    BindingValue value{};
    // The size of value sets how many bytes are exported. The channel binding enters as the
    // exporter's context, so a different context yields a different value.
    if (!connection.export_keying_material(crypto::constants::exporter_label, ByteView(context.data(), context.size()), value))
        return std::nullopt;
    return value;
}

Exporter box_quic_connection(quic::Connection connection) {
    // The closure owns its connection handle and can therefore outlive the caller's.
    return [connection = std::move(connection)](const ChannelBinding& context) {
        return export_binding_quic(connection, context);
    };
}

std::expected<std::uint16_t, crypto::AlpnFailure> quic_alpn_version(const quic::Connection& connection,
                                                                    std::uint16_t minimum) {
    auto negotiated = connection.alpn_protocol();
    // A missing protocol goes through parse_alpn as well, so that its failure takes the same form
    // as that of an unacceptable one.
    if (!negotiated) return crypto::parse_alpn(std::nullopt, minimum);
    return crypto::parse_alpn(ByteView(*negotiated), minimum);
}

std::optional<Bytes> quic_peer_certificate(const quic::Connection& connection) {
    auto chain = connection.peer_certificates();
    if (chain.empty()) return std::nullopt;
    // TLS puts the peer's own certificate first in the chain, with any issuers after it.
    return std::move(chain.front());
}

// ---------------------------------------------------------------------------

namespace {

// What is ready in step 3. Several may be ready at once; those not taken
// are kept for the next pass rather than lost.
struct Ready {
    std::optional<std::optional<ControlQueueEntry>> entry;  // inner nothing: queue closed
    bool tick = false;
    std::optional<bool> answer;
    bool empty() const { return !entry && !tick && !answer; }
};

struct QuicDriver {
    quic::Connection connection;
    quic::SendStream send;
    ControlReceiver control;
    HandshakeRole role;
    PromptHook prompt_hook;
    // Actions still to be run, in the order in which the role produced them.
    std::deque<HandshakeAction> pending;
    // Actions this driver does not carry out itself, handed to the caller with the outcome.
    ActionList collected;
    std::optional<PromptReceiver> prompt;
    bool first_message_seen = false;
    Ready ready;

    QuicDriver(quic::Connection c, quic::SendStream s, ControlReceiver r, HandshakeRole h, PromptHook p)
        : connection(std::move(c)),
          send(std::move(s)),
          control(std::move(r)),
          role(std::move(h)),
          prompt_hook(std::move(p)) {}

    void queue(ActionList actions) {
        for (auto& a : actions) pending.push_back(std::move(a));
    }

    // Moves the collected actions out, so it has to be the driver's last step.
    QuicOutcome end(std::uint32_t code) {
        connection.close(code, "");
        return QuicEnded{code, std::move(collected)};
    }
};

// Runs the queued actions in order until none is left or one decides the outcome. Nothing returned
// means that the handshake goes on and the caller should wait for the next event.
awaitable<std::optional<QuicOutcome>> run_actions(QuicDriver& d) {
    while (!d.pending.empty()) {
        auto action = co_await take_due_action(d.pending);
        if (auto* send = std::get_if<action::Send>(&action)) {
            const Envelope envelope{std::move(send->body)};
            // Any failed send ends the handshake with code 1, since the stream may have stopped in
            // the middle of a frame.
            if (!co_await send_envelope_quic(d.send, envelope)) co_return d.end(1);
        } else if (std::holds_alternative<action::Prompt>(action)) {
            if (d.prompt_hook) {
                d.prompt = d.prompt_hook();
                d.ready.answer.reset();  // an answer of the channel replaced
            } else {
                // With nobody to ask, the role is told no at once, and the actions that follow
                // from it join the same queue.
                auto actions = co_await run_role_prompt_answer(d.role, false);
                d.queue(std::move(actions));
            }
        } else if (auto* open = std::get_if<action::Open>(&action)) {
            // Copied before the action is moved away, because open points into it.
            const auto permissions = open->permissions;
            d.collected.push_back(std::move(action));
            // A message that was ready with the event that opened the
            // session belongs to the session.
            if (d.ready.entry && *d.ready.entry) d.control.put_back(std::move(**d.ready.entry));
            co_return QuicHandover{std::move(d.connection), std::move(d.send), std::move(d.control),
                                   control_bucket(std::chrono::steady_clock::now()), permissions,
                                   std::move(d.collected)};
        } else if (auto* fail = std::get_if<action::Fail>(&action)) {
            // The ErrorMessage before the Fail gets its chance to arrive.
            const auto code = fail->code;
            (void)d.send.finish();
            (void)co_await runtime::with_timeout(quic_drain_limit, d.send.wait_acked_or_stopped());
            co_return d.end(code);
        } else {
            d.collected.push_back(std::move(action));
        }
    }
    co_return std::nullopt;
}

// The person's answer; a dropped channel counts as no. Without a channel it
// waits until cancelled.
awaitable<bool> prompt_answer(std::optional<PromptReceiver>& prompt) {
    if (prompt) {
        auto answer = co_await prompt->receive();
        co_return answer.value_or(false);
    }
    // A timer at the far end of the clock never fires in practice, so without a prompt this branch
    // of the group cannot win.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return false;
}

awaitable<void> wait_ready(QuicDriver& d, asio::steady_timer& tick, Ready& ready) {
    auto executor = co_await asio::this_coro::executor;
    // The first operation to complete cancels the others, but more than one may have completed by
    // then. Each result is therefore checked by itself, and order is not used.
    auto [order, entry_ec, entry, tick_ec, answer_error, answer] =
        co_await asio::experimental::make_parallel_group(
            d.control.queue().receive(asio::deferred), tick.async_wait(asio::deferred),
            asio::co_spawn(executor, prompt_answer(d.prompt), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (!entry_ec) ready.entry = std::move(entry);
    if (!tick_ec) ready.tick = true;
    if (!answer_error && d.prompt) ready.answer = answer;
}

}  // namespace

awaitable<QuicOutcome> handshake_quic(quic::Connection connection, quic::SendStream send, quic::RecvStream recv,
                                      HandshakeRole role, ActionList initial_actions, PromptHook prompt_hook) {
    auto executor = co_await asio::this_coro::executor;
    // The reader gets a copy of the connection, so it has to be started before the next statement
    // moves the original into the driver.
    auto control = start_quic_pump(std::move(recv), connection, executor);
    QuicDriver d(std::move(connection), std::move(send), std::move(control), std::move(role),
                 std::move(prompt_hook));
    d.queue(std::move(initial_actions));

    asio::steady_timer tick(executor);
    auto next_tick = std::chrono::steady_clock::now();  // the first tick comes at once
    std::minstd_rand random(std::random_device{}());
    Ready& ready = d.ready;

    for (;;) {
        // Actions run before any waiting, so the initial ones go out before the first event is
        // looked at.
        if (auto finished = co_await run_actions(d)) co_return std::move(*finished);

        // Events left over from the last pass are dealt with before new ones are waited for.
        if (ready.empty()) {
            tick.expires_at(next_tick);
            co_await wait_ready(d, tick, ready);
            if (ready.empty()) continue;
        }
        enum class Event { Entry, Tick, Answer };
        std::vector<Event> events;
        if (ready.entry) events.push_back(Event::Entry);
        if (ready.tick) events.push_back(Event::Tick);
        if (ready.answer) events.push_back(Event::Answer);
        // The random choice keeps a busy source from shutting out the others. With Entry and Tick
        // ready, a draw of 7 gives index 1, the tick, and the entry stays in ready for a later
        // pass. The list cannot be empty here, which the modulo relies on.
        const Event chosen = events[random() % events.size()];

        if (chosen == Event::Answer) {
            const bool yes = *ready.answer;
            ready.answer.reset();
            // The prompt has been answered, so the next wait must not listen on its channel again.
            d.prompt.reset();
            auto actions = co_await run_role_prompt_answer(d.role, yes);
            d.queue(std::move(actions));
            continue;
        }
        if (chosen == Event::Tick) {
            ready.tick = false;
            const auto now = std::chrono::steady_clock::now();
            while (next_tick <= now) next_tick += 1s;
            auto actions = co_await run_role_timeout(d.role, now);
            d.queue(std::move(actions));
            continue;
        }
        auto entry = std::move(*ready.entry);
        ready.entry.reset();
        auto* message = entry ? std::get_if<ControlMessage>(&*entry) : nullptr;
        if (!message) {
            auto* end = entry ? std::get_if<ControlEnd>(&*entry) : nullptr;
            // The peer's close code is passed on, clamped, when the end marker has one. A closed
            // queue or an end without a code gives 1.
            const std::uint32_t code =
                end && end->peer_code ? static_cast<std::uint32_t>(clamp_error_code(*end->peer_code)) : 1;
            co_return d.end(code);
        }
        if (!d.first_message_seen) {
            d.first_message_seen = true;
            // This check runs once, before the role sees any message. If it refuses, the message
            // is dropped and the busy actions run at the top of the next pass. Without a check the
            // message is simply handled.
            if (d.role.first_message_check && !d.role.first_message_check()) {
                d.queue(fail_busy());
                continue;
            }
        }
        // Named first: GCC 12 mishandles owning temporaries in a co_await expression.
        std::optional<EnvelopeBody> body = std::move(message->envelope.body);
        auto actions = co_await run_role_message(d.role, std::move(body), std::chrono::steady_clock::now());
        d.queue(std::move(actions));
    }
}

}  // namespace bv::session
