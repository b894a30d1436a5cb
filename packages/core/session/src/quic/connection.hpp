#pragma once
// One ngtcp2 connection: its streams, its state from handshake to close, its
// send pass and timers on its strand.

#include "internal.hpp"
#include "stream.hpp"

#include <bv/crypto/tls_quic.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv::session::quic::detail {

struct EndpointCore;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
    enum class State { Handshaking, Open, Closing, Draining, Closed };

    ConnCore(std::shared_ptr<EndpointCore> e, bool is_server, const boost::asio::any_io_executor& ex)
        : ep(std::move(e)),
          server(is_server),
          strand(boost::asio::make_strand(ex)),
          timer(strand),
          state_signal(ex),
          incoming_signal(ex),
          streams_signal(ex) {}
    ~ConnCore() {
        if (conn) ngtcp2_conn_del(conn);
    }

    std::shared_ptr<EndpointCore> ep;
    bool server;
    ngtcp2_conn* conn = nullptr;
    std::optional<crypto::QuicTlsSession> tls;
    Udp::endpoint remote;
    std::vector<std::string> routes;
    std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> incoming;
    State state = State::Handshaking;
    std::optional<CloseReason> close;
    std::optional<std::string> tls_failure;
    bool handed_out = false;
    base::Bytes peer_params;  // as the peer sent them

    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::steady_timer timer;
    ngtcp2_tstamp armed = UINT64_MAX;
    bool flush_posted = false;
    bool flush_queued = false;  // in the endpoint's list of connections to flush
    ngtcp2_tstamp close_deadline = UINT64_MAX;
    base::Bytes close_packet;
    unsigned close_resends = 0;

    Signal state_signal;
    Signal incoming_signal;
    Signal streams_signal;

    bool alive() const { return state == State::Handshaking || state == State::Open; }

    // All of the members below run under the endpoint's lock.
    void on_datagram(base::ByteView datagram, const Udp::endpoint& from);
    void write_packets();
    void schedule_flush();
    void arm(ngtcp2_tstamp when);
    void arm_for_state();
    void on_timer();
    void apply_timer();
    void close_with(const ngtcp2_connection_close_error& ccerr, CloseReason reason);
    void close_on_error(int liberr);
    // CONNECTION_CLOSE with CONNECTION_REFUSED: a server that will not serve.
    void refuse(std::string reason = {});
    void enter_draining();
    void finish(CloseReason reason);  // no more packets: drop from the endpoint
    void destroy();
    void notify_all();
    QuicError closed_error() const {
        QuicError e{QuicError::Kind::Closed, 0, close, {}};
        if (!close) e.text = "connection not open";
        return e;
    }
    void send(base::ByteView packets, std::size_t segment);
    ngtcp2_path path_for(const Udp::endpoint& from);
};

// Closes the connection with code 0 once nothing holds it any more.
struct ConnOwner {
    explicit ConnOwner(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
    ~ConnOwner();
    std::shared_ptr<ConnCore> core;
};

// ngtcp2's callbacks for a client or a server connection; user_data is the
// ConnCore.
ngtcp2_callbacks make_callbacks(bool server);

inline ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

}  // namespace bv::session::quic::detail
