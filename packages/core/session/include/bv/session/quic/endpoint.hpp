#pragma once
// The QUIC endpoint over ngtcp2: one per datagram socket, serving any number
// of client and server connections. Packets are routed to connections by
// their destination connection id only. Every connection runs its timers and
// its send loop on one strand of the socket's executor; the handles below
// may be used from any task.
//
// Handles: Endpoint, Connecting (a client connection until its handshake
// completes), Incoming (a server connection from its first packet until its
// handshake completes), Connection, SendStream and RecvStream. Dropping the last
// handle of a connection (its streams included) closes it with code 0;
// dropping a SendStream finishes it, dropping a RecvStream stops it with
// code 0.

#include <bv/base/bytes.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/session/quic/datagram_socket.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::session::quic {

// Transport parameters and pacing choices of the connections of one endpoint.
struct TransportConfig {
    std::chrono::milliseconds idle_timeout{30'000};
    // Nothing: no keep-alive packets.
    std::optional<std::chrono::milliseconds> keep_alive;
    // Streams the peer may have open at once.
    std::uint64_t peer_bidi_streams = 100;
    std::uint64_t peer_uni_streams = 0;
    // Receive windows. A video frame of 8 MiB must be able to flow in one go
    // without waiting for window updates, and the window must cover the
    // bandwidth-delay product of a fast path (1 Gbit/s at 100 ms is 12.5
    // MB): 16 MiB per stream, and twice that for the connection so that a
    // second busy stream does not starve the first. ngtcp2 may grow each up
    // to the max_* value as it measures the path.
    std::uint64_t stream_window = 16u << 20;
    std::uint64_t connection_window = 32u << 20;
    std::uint64_t max_stream_window = 64u << 20;
    std::uint64_t max_connection_window = 128u << 20;
    // The first RTT estimate before any sample. ngtcp2's 333 ms default
    // makes its pacer hold back the server's first flight for tens of
    // milliseconds even on a LAN; 50 ms keeps loss recovery of the first
    // packets sane on slow paths while a LAN handshake takes a few ms.
    std::chrono::milliseconds initial_rtt{50};
    std::chrono::milliseconds handshake_timeout{10'000};
};

// Bounds on a server's half-open handshakes (those not completed yet), which
// cost the server a TLS session and a signature each and prove nothing
// about the peer.
struct HandshakeLimits {
    // From one source address. A controller makes one connection at a time,
    // so 4 leaves room for a few people behind one NAT starting together,
    // while one address holds only a small part of the total.
    std::size_t per_address = 4;
    // In total. A LAN handshake takes milliseconds, so real logins never
    // come near 64; each costs about 50 KB (TLS session, ngtcp2 state), so
    // the whole set stays a few MB. When it is full, a newcomer takes the
    // place of the oldest: a stalled handshake is old, a real one young,
    // and a flood has to outpace a real handshake 64 times over to push it
    // out.
    std::size_t total = 64;
    // From this many on, a new peer must first prove its address with a
    // Retry token. A quarter of the total: ordinary logins never pay the
    // extra round trip, while spoofed sources never get state at all.
    std::size_t retry_from = 16;
};

struct EndpointConfig {
    // Accepts connections when present.
    std::optional<crypto::TlsConfig> server;
    // Required for connect().
    std::optional<crypto::TlsConfig> client;
    TransportConfig transport;
    // Sees every datagram just before it is sent (tests and tools).
    std::function<void(base::ByteView datagram)> on_send;
    // Server connections are handed out by accept_incoming() as soon as
    // their first packet is taken, so that a handshake that fails is seen
    // too; otherwise accept() hands out those whose handshake completed.
    bool hand_out_on_arrival = false;
    HandshakeLimits handshakes;
};

// The settings of one client connection, in place of the endpoint's.
struct ClientConfig {
    crypto::TlsConfig tls;
    TransportConfig transport;
};

// How a connection ended.
struct CloseReason {
    enum class Kind {
        Application,  // a CONNECTION_CLOSE with an application code
        Transport,    // a transport error code (TLS alerts included)
        IdleTimeout,
        HandshakeTimeout,
        Endpoint,     // the endpoint was shut down or its socket failed
    };
    Kind kind = Kind::Application;
    bool by_peer = false;
    std::uint64_t code = 0;
    std::string reason;
    std::string display() const;
};

struct QuicError {
    enum class Kind {
        Closed,        // the connection is closed; see `close`
        Reset,         // the peer reset the stream with `code`
        Stopped,       // the peer stopped the stream with `code` (0 until the stream closes)
        Finished,      // the stream ended before the bytes asked for
        LocallyEnded,  // this side reset, stopped or finished the stream
        Setup,         // the connection could not be created
    };
    Kind kind = Kind::Closed;
    std::uint64_t code = 0;
    std::optional<CloseReason> close;
    std::string text;
    std::string display() const;
};

template <typename T>
using QuicResult = std::expected<T, QuicError>;

namespace detail {
struct EndpointCore;
struct ConnCore;
struct StreamCore;
struct ConnOwner;
}  // namespace detail

class SendStream {
public:
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    ~SendStream();

    std::int64_t id() const;
    // Queues all of `bytes`, waiting while too much is buffered unsent.
    boost::asio::awaitable<QuicResult<void>> write_all(base::ByteView bytes);
    // No more data: the FIN goes after what is queued.
    QuicResult<void> finish();
    // Abandons the stream: RESET_STREAM with `code`; queued data is dropped.
    void reset(std::uint64_t code);
    // Higher first among the connection's streams with data to send.
    void set_priority(int priority);
    // Completes once the peer has acknowledged everything up to the finish,
    // or with Stopped when the peer stopped the stream, or Closed.
    boost::asio::awaitable<QuicResult<void>> wait_acked_or_stopped();

private:
    friend class Connection;
    SendStream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<detail::ConnOwner> owner);
    std::shared_ptr<detail::StreamCore> core_;
    std::shared_ptr<detail::ConnOwner> owner_;
};

class RecvStream {
public:
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    ~RecvStream();

    std::int64_t id() const;
    // Fills all of `out`, or fails: Finished when the stream ended first
    // (`code` then says how many bytes were filled), Reset, Closed.
    boost::asio::awaitable<QuicResult<void>> read_exact(std::span<std::uint8_t> out);
    // Up to `max` bytes as soon as any are there; empty once the stream has
    // ended cleanly.
    boost::asio::awaitable<QuicResult<base::Bytes>> read_some(std::size_t max);
    // STOP_SENDING with `code`; buffered data is dropped.
    void stop(std::uint64_t code);

private:
    friend class Connection;
    RecvStream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<detail::ConnOwner> owner);
    std::shared_ptr<detail::StreamCore> core_;
    std::shared_ptr<detail::ConnOwner> owner_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

class Connection {
public:
    Connection(const Connection&) = default;
    Connection& operator=(const Connection&) = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    // Waits while the peer's stream limit is reached.
    boost::asio::awaitable<QuicResult<BiStream>> open_bi();
    // The next bidirectional stream the peer opened.
    boost::asio::awaitable<QuicResult<BiStream>> accept_bi();

    // CONNECTION_CLOSE with an application code; every waiting operation
    // ends with Closed. Later calls do nothing.
    void close(std::uint64_t code, std::string_view reason);
    // Turns the peer away as a server that will not serve it: CONNECTION_CLOSE
    // with the transport error CONNECTION_REFUSED. Later calls do nothing.
    void refuse();
    // Completes once the connection is closed, by either side.
    boost::asio::awaitable<CloseReason> closed();
    // How it ended, without waiting; nothing while it is open.
    std::optional<CloseReason> close_reason() const;
    // The application code the peer closed with, if it did.
    std::optional<std::uint64_t> peer_close_code() const;

    DatagramSocket::Endpoint remote_address() const;
    std::optional<base::Bytes> alpn_protocol() const;
    std::vector<base::Bytes> peer_certificates() const;
    // The transport parameters the peer sent, as they came.
    base::Bytes peer_transport_params() const;
    // TLS exporter of the connection's handshake.
    crypto::Result<void> export_keying_material(std::string_view label, base::ByteView context,
                                                std::span<std::uint8_t> out) const;

private:
    friend class Endpoint;
    friend class Connecting;
    friend class Incoming;
    Connection(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::ConnOwner> owner);
    static boost::asio::awaitable<QuicResult<Connection>> once_established(std::shared_ptr<detail::ConnCore> core,
                                                                           std::shared_ptr<detail::ConnOwner> owner);
    std::shared_ptr<detail::ConnCore> core_;
    std::shared_ptr<detail::ConnOwner> owner_;
};

// A client connection whose handshake is running. Dropping it before
// established() has handed the connection out closes it with code 0.
class Connecting {
public:
    Connecting(Connecting&&) noexcept;
    Connecting& operator=(Connecting&&) noexcept;
    ~Connecting();

    // The connection once the handshake has completed, or how it failed.
    boost::asio::awaitable<QuicResult<Connection>> established();

private:
    friend class Endpoint;
    Connecting(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::ConnOwner> owner);
    std::shared_ptr<detail::ConnCore> core_;
    std::shared_ptr<detail::ConnOwner> owner_;
};

// A server connection whose handshake is running, handed out on arrival.
// Dropping it before established() has handed the connection out closes it
// with code 0.
class Incoming {
public:
    Incoming(Incoming&&) noexcept;
    Incoming& operator=(Incoming&&) noexcept;
    ~Incoming();

    DatagramSocket::Endpoint remote_address() const;
    // Turns the peer away as a server that will not serve it (see
    // Connection::refuse).
    void refuse();
    // The connection once the handshake has completed, or how it failed.
    boost::asio::awaitable<QuicResult<Connection>> established();

private:
    friend class Endpoint;
    Incoming(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::ConnOwner> owner);
    std::shared_ptr<detail::ConnCore> core_;
    std::shared_ptr<detail::ConnOwner> owner_;
};

class Endpoint {
public:
    // Takes over the socket's receive handler.
    static QuicResult<Endpoint> create(std::shared_ptr<DatagramSocket> socket, EndpointConfig config);

    Endpoint(const Endpoint&) = default;
    Endpoint& operator=(const Endpoint&) = default;
    Endpoint(Endpoint&&) noexcept = default;
    Endpoint& operator=(Endpoint&&) noexcept = default;
    ~Endpoint();

    // Starts a client connection; the handshake runs on its own.
    QuicResult<Connecting> connect(const DatagramSocket::Endpoint& peer);
    // The same with settings of its own; the endpoint needs no client
    // settings then.
    QuicResult<Connecting> connect(const DatagramSocket::Endpoint& peer, const ClientConfig& client);
    // The next connection whose handshake completed (server side); Closed
    // once the endpoint has been shut down.
    boost::asio::awaitable<QuicResult<Connection>> accept();
    // The next server connection on arrival, its handshake still running
    // (endpoints with hand_out_on_arrival); Closed once the endpoint has
    // been shut down.
    boost::asio::awaitable<QuicResult<Incoming>> accept_incoming();
    // Closes every connection with `code`, accepts no more and releases the
    // socket's handler.
    void shutdown(std::uint64_t code);
    // Takes no more connections while those accepted go on: new ones are
    // not answered, those whose handshake completed but that nobody has
    // accepted yet are closed with code 0, and accept() ends with Closed.
    void stop_accepting();
    DatagramSocket::Endpoint local_address() const;
    // Connections known to the endpoint, closing ones included.
    std::size_t connection_count() const;

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
    std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace bv::session::quic
