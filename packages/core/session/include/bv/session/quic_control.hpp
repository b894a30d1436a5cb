#pragma once
// A direct session's control messages over QUIC: one bidirectional stream
// (opened by the controller, accepted by the agent) carrying length-framed
// Envelopes in both directions; the task that reads it and hands each
// message over through a 2-entry queue; the driver that runs either end's
// handshake machine over it until the session opens or fails; and the TLS
// facts of a QUIC connection the handshakes need.

#include <bv/session/clock.hpp>
#include <bv/session/control.hpp>
#include <bv/session/handshake_actions.hpp>
#include <bv/session/handshake_driver.hpp>
#include <bv/session/pump_task.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/token_bucket.hpp>

#include <bv/runtime/queue.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace bv::session {

// The largest encoded Envelope a control frame may carry.
inline constexpr std::size_t max_control_message = 65536;
inline constexpr std::size_t control_queue_size = 2;
inline constexpr std::chrono::seconds quic_write_limit{10};
// How long a closing side lets its last bytes reach the peer.
inline constexpr std::chrono::seconds quic_drain_limit{2};

// ---------------------------------------------------------------------------
// Framing: [length u32 big-endian][encoded Envelope].

// The length a frame header announces; nothing when it is above 65536.
std::optional<std::uint32_t> control_frame_length(std::span<const std::uint8_t, 4> header);

// The frame of one Envelope; nothing when it encodes to more than 65536 bytes.
std::optional<Bytes> encode_control_frame(const Envelope& envelope);

struct QuicSendError {
    enum class Kind { TooLarge, TimedOut, Stream };
    Kind kind = Kind::Stream;
    std::optional<quic::QuicError> stream;  // Stream only
    std::string display() const;
};

// Writes one framed Envelope within 10 s. TooLarge writes nothing; TimedOut
// may leave part of the frame written.
awaitable<std::expected<void, QuicSendError>> send_envelope_quic(quic::SendStream& stream, const Envelope& envelope);

// ---------------------------------------------------------------------------
// The hand-over queue between the reading task and the session's reader.

struct ControlMessage {
    Envelope envelope;
    Instant read_at;  // when the reading task had it whole
};
// The control stream gives no more messages. peer_code: the application
// code the peer had closed the connection with, when it fits in 32 bits.
struct ControlEnd {
    std::optional<std::uint32_t> peer_code;
};
using ControlQueueEntry = std::variant<ControlMessage, ControlEnd>;
using ControlHandoverQueue = runtime::BoundedQueue<ControlQueueEntry>;

// A task on its own strand that can be stopped from any thread; stopping it
// drops what it holds (a connection's streams among them).
PumpTask spawn_stoppable(const boost::asio::any_io_executor& executor, awaitable<void> body);

// The receiving end. Dropping it discards the queue and stops the reading
// task, which releases the control stream.
class ControlReceiver {
public:
    ControlReceiver(std::shared_ptr<ControlHandoverQueue> queue, PumpTask reader)
        : queue_(std::move(queue)), reader_(std::move(reader)) {}
    ControlReceiver(ControlReceiver&&) noexcept = default;
    ControlReceiver& operator=(ControlReceiver&& other) noexcept {
        if (this != &other) {
            release();
            queue_ = std::move(other.queue_);
            reader_ = std::move(other.reader_);
            held_ = std::move(other.held_);
        }
        return *this;
    }
    ~ControlReceiver() { release(); }

    // The next entry; nothing once the queue is closed and drained.
    awaitable<std::optional<ControlQueueEntry>> receive();
    // An entry taken from the queue but not used: the next receive gives it.
    void put_back(ControlQueueEntry entry) { held_ = std::move(entry); }
    ControlHandoverQueue& queue() { return *queue_; }

private:
    void release() {
        if (queue_) queue_->discard();
        queue_.reset();
        reader_.stop();
        reader_ = {};
    }
    std::shared_ptr<ControlHandoverQueue> queue_;
    PumpTask reader_;
    std::optional<ControlQueueEntry> held_;
};

// Starts read_control_quic on a strand of the stream's executor and returns
// at once.
ControlReceiver start_quic_pump(quic::RecvStream stream, quic::Connection connection,
                                boost::asio::any_io_executor executor);

// Reads frames until the stream ends or fails, a length is above 65536, a
// message does not decode or the receiver is gone; then queues the end
// entry (unless the receiver is gone).
awaitable<void> read_control_quic(quic::RecvStream stream, quic::Connection connection,
                                  std::shared_ptr<ControlHandoverQueue> queue);

// The peer's application close code when it fits in 32 bits; looked up
// without waiting.
std::optional<std::uint32_t> peer_close_code32(const quic::Connection& connection);

// ---------------------------------------------------------------------------
// The TLS facts of a QUIC connection.

std::optional<BindingValue> export_binding_quic(const quic::Connection& connection, const ChannelBinding& context);
// The exporter callable handed to the session handshake; it holds a
// reference to the connection.
Exporter box_quic_connection(quic::Connection connection);
std::expected<std::uint16_t, crypto::AlpnFailure> quic_alpn_version(const quic::Connection& connection,
                                                                    std::uint16_t minimum);
// DER of the first certificate the peer presented.
std::optional<Bytes> quic_peer_certificate(const quic::Connection& connection);

// ---------------------------------------------------------------------------
// The handshake driver.

// Everything the running session starts from.
struct QuicHandover {
    quic::Connection connection;
    quic::SendStream control_send;
    ControlReceiver control;
    TokenBucket control_bucket;  // new and full at the opening
    std::uint32_t permissions = 0;
    ActionList actions;  // collected for the owner, Open last
};

using QuicEnded = HandshakeEnded;

using QuicOutcome = std::variant<QuicEnded, QuicHandover>;

// Runs the handshake of either end (the role's entry points) over the
// control stream. An ended outcome has closed the connection with its code.
awaitable<QuicOutcome> handshake_quic(quic::Connection connection, quic::SendStream send, quic::RecvStream recv,
                                      HandshakeRole role, ActionList initial_actions, PromptHook prompt_hook = {});

}  // namespace bv::session
