#pragma once
// The endpoint's shared state: its socket, the routing table from connection
// ids to connections, and the queue of connections waiting to be accepted.

#include "connection.hpp"
#include "internal.hpp"

#include <bv/runtime/queue.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/token_bucket.hpp>

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace bv::session::quic::detail {

// Connections one endpoint serves at most; Initials beyond are dropped.
inline constexpr std::size_t max_connections = 256;
inline constexpr std::size_t accept_backlog = 64;

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
    EndpointCore(std::shared_ptr<DatagramSocket> s, EndpointConfig c)
        : socket(std::move(s)),
          config(std::move(c)),
          executor(socket->socket().get_executor()),
          accepted(executor, accept_backlog) {
        boost::system::error_code ec;
        local = socket->socket().local_endpoint(ec);
        random_fill(reset_secret.data(), reset_secret.size());
        random_fill(token_secret.data(), token_secret.size());
        send_buffer.resize(UdpBatchSender::max_segments * NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    }

    mutable std::mutex mutex;
    std::shared_ptr<DatagramSocket> socket;
    EndpointConfig config;
    boost::asio::any_io_executor executor;
    Udp::endpoint local;
    std::array<std::uint8_t, 32> reset_secret{};
    std::array<std::uint8_t, 32> token_secret{};  // seals Retry tokens
    // Answers that cost us a packet before the peer proved its address
    // (Retry, a refused token, Version Negotiation): a spoofed flood must
    // not turn the endpoint into a source of traffic aimed at someone else.
    TokenBucket unproven_answers = TokenBucket::full(64, 64, std::chrono::steady_clock::now());
    std::unordered_map<std::string, std::shared_ptr<ConnCore>> routes;
    std::vector<std::shared_ptr<ConnCore>> conns;
    runtime::BoundedQueue<std::shared_ptr<ConnCore>> accepted;
    bool shut_down = false;
    bool accepting = true;
    base::Bytes send_buffer;
    // Streams that received data or acknowledgements, and connections that
    // took datagrams, since the last pass after a batch of received
    // datagrams: one wake-up and one send pass per batch rather than one
    // per packet.
    std::vector<std::shared_ptr<StreamCore>> to_wake;
    std::vector<std::shared_ptr<ConnCore>> to_flush;
    bool batch_pass_posted = false;

    // Queue the stream's tasks to be woken, or the connection's send pass
    // to run, once the datagrams being read in now have been taken.
    void wake_later(StreamCore& stream);
    void flush_later(ConnCore& conn);
    void post_batch_pass();
    void batch_pass();
    // The executor's context is going away with work still pending: lets go
    // of every connection, which would otherwise hold the endpoint (and the
    // endpoint them) past the end.
    void abandon();

    void on_datagram(base::ByteView datagram, const Udp::endpoint& from);
    // A new peer's first packet; a connection, a Retry, or nothing.
    void on_first_packet(base::ByteView datagram, const Udp::endpoint& from);
    void send_to(const Udp::endpoint& to, base::ByteView packet);
    void send_retry(const ngtcp2_pkt_hd& hd, const Udp::endpoint& to);
    // One of the answers to an unproven address, while the bucket allows.
    void answer_unproven(const Udp::endpoint& to, base::ByteView packet);
    // A long-header datagram of a version we do not speak.
    void answer_version(const ngtcp2_version_cid& vc, std::size_t datagram_size, const Udp::endpoint& to);
    // `tls` and `transport` belong to this connection (a client may bring
    // its own; a server uses the endpoint's). `retried`: the original
    // destination id of a server connection that came back with a Retry
    // token.
    std::shared_ptr<ConnCore> new_connection(bool server, const Udp::endpoint& remote, const ngtcp2_pkt_hd* hd,
                                             const crypto::TlsConfig& tls, const TransportConfig& transport,
                                             QuicError& error, const ngtcp2_cid* retried = nullptr);
    QuicResult<std::shared_ptr<ConnCore>> start_client(const Udp::endpoint& peer, const crypto::TlsConfig& tls,
                                                       const TransportConfig& transport);
    void add_route(const std::shared_ptr<ConnCore>& conn, std::string key) {
        conn->routes.push_back(key);
        routes[std::move(key)] = conn;
    }
    void remove_route(const std::string& key) { routes.erase(key); }
    void release_socket_if_idle() {
        if (shut_down && conns.empty()) socket->set_handler({});
    }
};

}  // namespace bv::session::quic::detail
