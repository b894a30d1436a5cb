#pragma once
// A running direct session as its owners hold it. Over QUIC every stream
// after the control stream starts with one kind byte, and the router hands
// each incoming stream to the one listener of its kind; over TCP the session
// pump carries the same flows on fixed multiplexer channels. The receive
// step gives the owners the next control message or the end of the session.

#include <bv/runtime/queue.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/session_pump.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace bv::session {

// The first byte of every further QUIC stream of a direct session.
enum class StreamKind : std::uint8_t {
    Video = 1,     // opened by the host, taken by the controller
    Input = 2,     // opened by the controller, taken by the host
    Cursor = 3,    // opened by the host, taken by nobody
    Unused = 0xF0, // has a listener, opened by nobody
};

// The kind a first byte names; nothing for any other byte.
std::optional<StreamKind> parse_stream_kind(std::uint8_t byte);

// Refused streams are reset and stopped with this code.
inline constexpr std::uint64_t refused_stream_code = 1;
inline constexpr std::chrono::seconds stream_kind_limit{10};

// The transport parameters of every connection that carries direct sessions.
const quic::TransportConfig& quic_transport_config();

// ::ffff:a.b.c.d becomes a.b.c.d with the same port; every other address is
// returned unchanged.
boost::asio::ip::udp::endpoint unmap_v4_address(const boost::asio::ip::udp::endpoint& address);
boost::asio::ip::tcp::endpoint unmap_v4_address(const boost::asio::ip::tcp::endpoint& address);

// ---------------------------------------------------------------------------

// Shared so that the stream task can still refuse a stream the queue would
// not take.
using StreamQueue = runtime::BoundedQueue<std::shared_ptr<quic::BiStream>>;

// The receiving end of one kind's queue. Dropping it closes the queue, after
// which streams of that kind are refused.
class StreamListener {
public:
    StreamListener(StreamKind kind, std::shared_ptr<StreamQueue> queue) : kind_(kind), queue_(std::move(queue)) {}
    StreamListener(StreamListener&&) noexcept = default;
    StreamListener& operator=(StreamListener&& other) noexcept {
        if (this != &other) {
            release();
            kind_ = other.kind_;
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    ~StreamListener() { release(); }

    StreamKind kind() const { return kind_; }
    // The next stream of this kind (its kind byte already read); nothing
    // once the session's streams have ended.
    awaitable<std::optional<quic::BiStream>> receive();

private:
    void release() {
        if (queue_) queue_->discard();
        queue_.reset();
    }
    StreamKind kind_;
    std::shared_ptr<StreamQueue> queue_;
};

class StreamRouter {
public:
    // Starts the routing task on a strand of `executor`.
    StreamRouter(quic::Connection connection, const boost::asio::any_io_executor& executor);
    StreamRouter(const StreamRouter&) = delete;
    StreamRouter& operator=(const StreamRouter&) = delete;
    // Stops the routing task, which releases its hold on the connection.
    ~StreamRouter();

    // The listener of a kind, once; nothing when it was taken before.
    std::optional<StreamListener> take(StreamKind kind);

private:
    std::mutex mutex_;  // the router mutex: guards listeners_
    std::map<StreamKind, StreamListener> listeners_;
    PumpTask routing_task_;
};

// Reads the kind byte (within 10 s) and hands the stream to its queue
// without waiting; refuses it on both halves otherwise.
awaitable<void> stream_router_task(quic::BiStream stream, std::map<StreamKind, std::shared_ptr<StreamQueue>> senders);

// ---------------------------------------------------------------------------

struct QuicDirect {
    quic::Connection connection;
    quic::SendStream control_send;
    ControlReceiver control;
    TokenBucket control_bucket;
    std::unique_ptr<StreamRouter> router;
};

class DirectSession {
public:
    // Builds the router on the connection of an opened QUIC handshake.
    static DirectSession from_quic(quic::Connection connection, quic::SendStream control_send,
                                   ControlReceiver control, TokenBucket control_bucket,
                                   const boost::asio::any_io_executor& executor);
    static DirectSession from_quic(QuicHandover handover, const boost::asio::any_io_executor& executor);
    static DirectSession from_tcp(std::unique_ptr<SessionPump> pump);

    DirectSession(DirectSession&&) noexcept = default;
    DirectSession& operator=(DirectSession&&) noexcept = default;

    QuicDirect* quic() { return std::get_if<QuicDirect>(&form_); }
    SessionPump* tcp() {
        auto* pump = std::get_if<std::unique_ptr<SessionPump>>(&form_);
        return pump ? pump->get() : nullptr;
    }

private:
    explicit DirectSession(std::variant<QuicDirect, std::unique_ptr<SessionPump>> form) : form_(std::move(form)) {}
    std::variant<QuicDirect, std::unique_ptr<SessionPump>> form_;
};

// Where the controller's input arrives at the host: the input stream's
// listener (QUIC) or the channel-1 listener (TCP); nothing once taken.
using InputSource = std::variant<StreamListener, PumpListener>;
std::optional<InputSource> take_input_streams(DirectSession& session);

// ---------------------------------------------------------------------------
// The session receive step.

// The end of a session: the peer's End (code its reason) or the connection's
// end (code its ErrorCode).
struct SessionEnded {
    std::uint32_t code = 1;
    bool peer_end = false;  // the peer sent End
    friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
// A TCP message on a channel that nobody listens on.
struct UnlistenedMessage {
    std::uint8_t channel = 0;
    Bytes bytes;
    friend bool operator==(const UnlistenedMessage&, const UnlistenedMessage&) = default;
};
using PumpStep = std::variant<SessionEnded, Envelope, UnlistenedMessage>;

// The next control message or the end; not to be called again after the end.
// An End from the peer is answered by closing (code 0 over QUIC).
awaitable<PumpStep> pump_step(DirectSession& session);

}  // namespace bv::session
