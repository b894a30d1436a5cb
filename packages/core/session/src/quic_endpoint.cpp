// The QUIC endpoint over ngtcp2 and GnuTLS.
//
// One mutex per endpoint guards the routing table and every ngtcp2
// connection of the endpoint: ngtcp2 is not thread-safe and all of its
// callbacks run inside calls made under that lock. Received datagrams are
// read in on the socket's executor; sending, timers and window updates run on
// each connection's strand, so a burst of received packets or of small
// writes leads to one send pass.
//
// The TLS glue is ours rather than ngtcp2's GnuTLS helper: that helper
// registers the transport-parameter extension itself, and ngtcp2 0.12 always
// offers fixed-bit greasing and then clears the fixed bit of about half its
// packets once the peer offered it too. Our glue removes grease_quic_bit
// from the parameters both ways: from the peer's before ngtcp2 reads them,
// so every packet we send keeps bit 0x40 of its first byte set, and from
// ours before they go, so no peer is invited to clear it either. Either way
// a packet could otherwise be taken for STUN by a socket shared with NAT
// traversal.
//
// Handshakes that have not completed (half-open) cost the server a TLS
// session and a signature each and prove nothing about the peer, so the
// endpoint bounds them per source address and in total, and under load it
// asks for proof of address with a Retry before it keeps any state.

#include <bv/crypto/tls_quic.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

namespace bv::session::quic {

namespace {

constexpr std::size_t cid_length = 16;
// Unsent bytes a stream buffers before write_all waits.
constexpr std::uint64_t send_buffer_limit = 8u << 20;
// Chunks small writes are merged into while none of it has been sent.
constexpr std::size_t chunk_merge_limit = 64u << 10;
// Consumed receive bytes after which the new window is announced at once.
constexpr std::uint64_t window_update_step = 1u << 20;
// Connections one endpoint serves at most; Initials beyond are dropped.
constexpr std::size_t max_connections = 256;
constexpr std::size_t accept_backlog = 64;
// A Retry token is answered within one round trip; 10 s is the handshake's
// own limit and covers any real path.
constexpr std::chrono::seconds retry_token_lifetime{10};
constexpr std::uint64_t grease_quic_bit_param = 0x2ab2;
constexpr std::uint16_t transport_params_extension = 0x39;

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
    if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

void random_fill(std::uint8_t* out, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) std::abort();  // nothing safe is left to do
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// One QUIC variable-length integer; false when `in` ends inside it.
bool read_varint(base::ByteView in, std::size_t& pos, std::uint64_t& value) {
    if (pos >= in.size()) return false;
    const std::size_t len = std::size_t{1} << (in[pos] >> 6);
    if (in.size() - pos < len) return false;
    value = in[pos] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) value = (value << 8) | in[pos + i];
    pos += len;
    return true;
}

// The peer's transport parameters without grease_quic_bit; anything that
// does not parse is passed on unchanged for ngtcp2 to refuse.
base::Bytes without_grease_quic_bit(base::ByteView params) {
    base::Bytes out;
    out.reserve(params.size());
    std::size_t pos = 0;
    while (pos < params.size()) {
        const std::size_t start = pos;
        std::uint64_t id = 0, len = 0;
        if (!read_varint(params, pos, id) || !read_varint(params, pos, len) || params.size() - pos < len)
            return base::Bytes(params.begin(), params.end());
        pos += static_cast<std::size_t>(len);
        if (id != grease_quic_bit_param) out.insert(out.end(), params.begin() + start, params.begin() + pos);
    }
    return out;
}

}  // namespace

std::string CloseReason::display() const {
    std::string who = by_peer ? "peer" : "local";
    switch (kind) {
        case Kind::Application:
            return who + " closed with application code " + std::to_string(code) +
                   (reason.empty() ? "" : " (" + reason + ")");
        case Kind::Transport:
            return who + " closed with transport error " + std::to_string(code) +
                   (reason.empty() ? "" : " (" + reason + ")");
        case Kind::IdleTimeout: return "idle timeout";
        case Kind::HandshakeTimeout: return "handshake timeout";
        case Kind::Endpoint: return "endpoint closed" + (reason.empty() ? "" : " (" + reason + ")");
    }
    return "closed";
}

std::string QuicError::display() const {
    switch (kind) {
        case Kind::Closed: return "connection closed: " + (close ? close->display() : text);
        case Kind::Reset: return "stream reset by peer with code " + std::to_string(code);
        case Kind::Stopped: return "stream stopped by peer with code " + std::to_string(code);
        case Kind::Finished: return "stream finished after " + std::to_string(code) + " bytes";
        case Kind::LocallyEnded: return "stream already ended here";
        case Kind::Setup: return "connection setup failed: " + text;
    }
    return text;
}

namespace detail {

// Wakes every task waiting at the moment, or else the next one to wait.
class Signal {
public:
    explicit Signal(const boost::asio::any_io_executor& executor) : queue_(executor, 1) {}
    void notify() {
        while (queue_.try_send(Wake{})) {
        }
    }
    boost::asio::awaitable<void> wait() { co_await queue_.receive(); }

private:
    struct Wake {};
    runtime::BoundedQueue<Wake> queue_;
};

struct StreamCore {
    StreamCore(ConnCore* c, std::int64_t i, const boost::asio::any_io_executor& ex)
        : conn(c), id(i), send_signal(ex), recv_signal(ex) {}

    ConnCore* conn;  // valid while the connection's core lives, which every handle ensures
    std::int64_t id;

    // Send side. ngtcp2 refers to sent bytes until they are acknowledged, so
    // a chunk never moves or grows once part of it has been handed over.
    std::deque<base::Bytes> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()
    std::uint64_t queued = 0;       // bytes written by the application
    std::uint64_t sent = 0;         // bytes handed to ngtcp2
    std::uint64_t acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool reset_here = false;
    // The peer's STOP_SENDING. ngtcp2 0.12 answers it on its own and tells
    // its code only when it closes the stream; before that a refused write
    // shows that the peer stopped.
    bool peer_stopped = false;
    std::optional<std::uint64_t> stop_code;
    int priority = 0;

    // Receive side.
    base::Bytes received;
    std::size_t read_pos = 0;
    bool fin_received = false;
    bool stopped_here = false;
    std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
    std::uint64_t consumed_unannounced = 0;

    bool closed = false;  // ngtcp2 is done with the stream
    Signal send_signal;
    Signal recv_signal;

    bool has_pending() const {
        if (reset_here || peer_stopped || stop_code || closed) return false;
        return sent < queued || (fin_requested && !fin_sent);
    }

    void append(base::ByteView bytes) {
        if (!chunks.empty()) {
            auto& last = chunks.back();
            const std::uint64_t last_start = queued - last.size();
            if (sent <= last_start && last.size() + bytes.size() <= chunk_merge_limit) {
                last.insert(last.end(), bytes.begin(), bytes.end());
                queued += bytes.size();
                return;
            }
        }
        chunks.emplace_back(bytes.begin(), bytes.end());
        queued += bytes.size();
    }

    // Up to `max` pieces of unsent data starting at `sent`.
    std::size_t unsent_vecs(ngtcp2_vec* out, std::size_t max) const {
        std::size_t n = 0;
        std::uint64_t base = chunks_base;
        for (const auto& chunk : chunks) {
            const std::uint64_t end = base + chunk.size();
            if (end > sent && n < max) {
                const std::size_t skip = static_cast<std::size_t>(sent > base ? sent - base : 0);
                out[n++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
            }
            base = end;
        }
        return n;
    }

    void on_acked(std::uint64_t end) {
        acked = std::max(acked, end);
        while (!chunks.empty() && chunks_base + chunks.front().size() <= acked) {
            chunks_base += chunks.front().size();
            chunks.pop_front();
        }
    }

    void drop_send_data() { chunks.clear(); }
};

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
    std::unordered_map<std::string, std::shared_ptr<ConnCore>> routes;
    std::vector<std::shared_ptr<ConnCore>> conns;
    runtime::BoundedQueue<std::shared_ptr<ConnCore>> accepted;
    bool shut_down = false;
    bool accepting = true;
    base::Bytes send_buffer;

    void on_datagram(base::ByteView datagram, const Udp::endpoint& from);
    // A new peer's first packet; a connection, a Retry, or nothing.
    void on_first_packet(base::ByteView datagram, const Udp::endpoint& from);
    void send_to(const Udp::endpoint& to, base::ByteView packet);
    void send_retry(const ngtcp2_pkt_hd& hd, const Udp::endpoint& to);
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

// Closes the connection with code 0 once nothing holds it any more.
struct ConnOwner {
    explicit ConnOwner(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
    ~ConnOwner() {
        std::lock_guard lock(core->ep->mutex);
        if (!core->alive()) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        core->close_with(ccerr, CloseReason{CloseReason::Kind::Application, false, 0, {}});
    }
    std::shared_ptr<ConnCore> core;
};

// ---------------------------------------------------------------------------
// ngtcp2 and GnuTLS callbacks. user_data is the ConnCore.

namespace {

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

ConnCore* core_of_session(gnutls_session_t session) {
    return static_cast<ConnCore*>(crypto::QuicTlsSession::owner_of(session));
}

int tls_secret(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level, const void* rx_secret,
               const void* tx_secret, size_t secret_len) {
    ConnCore* c = core_of_session(session);
    if (!c || !c->conn) return -1;
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
    if (rx_secret && ngtcp2_crypto_derive_and_install_rx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                             static_cast<const std::uint8_t*>(rx_secret),
                                                             secret_len) != 0)
        return -1;
    if (tx_secret && ngtcp2_crypto_derive_and_install_tx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                             static_cast<const std::uint8_t*>(tx_secret),
                                                             secret_len) != 0)
        return -1;
    return 0;
}

int tls_read(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level,
             gnutls_handshake_description_t type, const void* data, size_t len) {
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    ConnCore* c = core_of_session(session);
    if (!c || !c->conn) return -1;
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
    return ngtcp2_conn_submit_crypto_data(c->conn, level, static_cast<const std::uint8_t*>(data), len) == 0 ? 0
                                                                                                          : -1;
}

// GnuTLS reports here every alert it sends.
int tls_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
              gnutls_alert_description_t description) {
    ConnCore* c = core_of_session(session);
    if (c && c->conn) ngtcp2_conn_set_tls_alert(c->conn, static_cast<std::uint8_t>(description));
    return 0;
}

int tls_params_received(gnutls_session_t session, const unsigned char* data, size_t len) {
    ConnCore* c = core_of_session(session);
    if (!c || !c->conn) return -1;
    c->peer_params.assign(data, data + len);
    const base::Bytes params = without_grease_quic_bit(base::ByteView(data, len));
    if (int rv = ngtcp2_conn_decode_remote_transport_params(c->conn, params.data(), params.size()); rv != 0) {
        ngtcp2_conn_set_tls_error(c->conn, rv);
        return -1;
    }
    return 0;
}

int tls_params_send(gnutls_session_t session, gnutls_buffer_t out) {
    ConnCore* c = core_of_session(session);
    if (!c || !c->conn) return -1;
    std::array<std::uint8_t, 512> buf;
    auto n = ngtcp2_conn_encode_local_transport_params(c->conn, buf.data(), buf.size());
    if (n < 0) return -1;
    const base::Bytes params = without_grease_quic_bit(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
    return gnutls_buffer_append_data(out, params.data(), params.size()) == 0 ? 0 : -1;
}

int install_tls_hooks(gnutls_session_t session) {
    gnutls_handshake_set_secret_function(session, tls_secret);
    gnutls_handshake_set_read_function(session, tls_read);
    gnutls_alert_set_read_function(session, tls_alert);
    return gnutls_session_ext_register(session, "QUIC Transport Parameters", transport_params_extension,
                                       GNUTLS_EXT_TLS, tls_params_received, tls_params_send, nullptr, nullptr,
                                       nullptr,
                                       GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
}

void record_tls_failure(ConnCore* c, int rv) {
    if (c->tls_failure) return;
    if (auto refusal = c->tls->verifier_refusal())
        c->tls_failure = *refusal;
    else
        c->tls_failure = gnutls_strerror(rv);
}

// Feeds received CRYPTO data to GnuTLS and advances the handshake.
int on_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len,
                   void* user_data) {
    ConnCore* c = core_of(user_data);
    gnutls_session_t session = c->tls->native();
    if (len > 0) {
        int rv = gnutls_handshake_write(session, ngtcp2_crypto_gnutls_from_ngtcp2_level(level), data, len);
        if (rv != 0 && gnutls_error_is_fatal(rv)) {
            record_tls_failure(c, rv);
            gnutls_alert_send_appropriate(session, rv);
            return NGTCP2_ERR_CRYPTO;
        }
    }
    if (!ngtcp2_conn_get_handshake_completed(conn)) {
        int rv = gnutls_handshake(session);
        if (rv < 0) {
            if (!gnutls_error_is_fatal(rv)) return 0;
            record_tls_failure(c, rv);
            gnutls_alert_send_appropriate(session, rv);
            return NGTCP2_ERR_CRYPTO;
        }
        ngtcp2_conn_handshake_completed(conn);
    }
    return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    ConnCore* c = core_of(user_data);
    c->state = ConnCore::State::Open;
    if (c->server && !c->handed_out) {
        c->handed_out = true;
        if (c->ep->shut_down || !c->ep->accepted.try_send(c->shared_from_this())) {
            // Nobody will take it: refuse like a busy server.
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    c->state_signal.notify();
    return 0;
}

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user_data) {
    ConnCore* c = core_of(user_data);
    random_fill(cid->data, len);
    cid->datalen = len;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(), c->ep->reset_secret.size(),
                                                     cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    c->ep->add_route(c->shared_from_this(), cid_key(cid->data, cid->datalen));
    return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnCore* c = core_of(user_data);
    auto key = cid_key(cid->data, cid->datalen);
    c->ep->remove_route(key);
    std::erase(c->routes, key);
    return 0;
}

StreamCore* stream_of(ConnCore* c, std::int64_t id) {
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second.get();
}

int on_stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
    ConnCore* c = core_of(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // the peer may open none
    auto s = std::make_shared<StreamCore>(c, id, c->ep->executor);
    c->streams[id] = s;
    c->incoming.push_back(s);
    c->incoming_signal.notify();
    return 0;
}

int on_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                   void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    StreamCore* s = stream_of(c, id);
    if (!s || s->stopped_here) {
        // Nobody reads these bytes: give their room back at once.
        ngtcp2_conn_extend_max_offset(conn, len);
        if (s) ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        return 0;
    }
    s->received.insert(s->received.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    s->recv_signal.notify();
    return 0;
}

int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    if (StreamCore* s = stream_of(c, id)) {
        s->on_acked(offset + len);
        s->send_signal.notify();
    }
    return 0;
}

int on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    // ngtcp2 leaves it to us to give the peer a new stream for each of its
    // streams that ended.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
        if (ngtcp2_is_bidi_stream(id))
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        else
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        c->schedule_flush();
    }
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto s = it->second;
    c->streams.erase(it);
    // Closed with a code while our side was neither reset nor fully
    // delivered: the peer stopped it, and this is its code.
    const bool delivered = s->fin_sent && s->acked >= s->queued;
    if (!s->reset_here && !delivered && (s->peer_stopped || (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)))
        s->stop_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    s->closed = true;
    s->drop_send_data();
    s->send_signal.notify();
    s->recv_signal.notify();
    return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    if (StreamCore* s = stream_of(c, id)) {
        s->reset_code = code;
        s->recv_signal.notify();
    }
    return 0;
}

int on_extend_streams(ngtcp2_conn*, uint64_t, void* user_data) {
    core_of(user_data)->streams_signal.notify();
    return 0;
}

int on_extend_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* user_data, void*) {
    core_of(user_data)->schedule_flush();
    return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server)
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = on_crypto_data;
    cb.handshake_completed = on_handshake_completed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
    cb.stream_open = on_stream_open;
    cb.recv_stream_data = on_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_streams;
    cb.extend_max_stream_data = on_extend_stream_data;
    return cb;
}

CloseReason reason_from(const ngtcp2_connection_close_error& ccerr, bool by_peer) {
    CloseReason r;
    r.by_peer = by_peer;
    r.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen) r.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    switch (ccerr.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: r.kind = CloseReason::Kind::Application; break;
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: r.kind = CloseReason::Kind::IdleTimeout; break;
        default: r.kind = CloseReason::Kind::Transport; break;
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection core.

ngtcp2_path ConnCore::path_for(const Udp::endpoint& from) {
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep->local.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(ep->local.size());
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    return path;
}

void ConnCore::notify_all() {
    state_signal.notify();
    incoming_signal.notify();
    streams_signal.notify();
    for (auto& [id, s] : streams) {
        s->send_signal.notify();
        s->recv_signal.notify();
    }
    for (auto& s : incoming) {
        s->send_signal.notify();
        s->recv_signal.notify();
    }
}

void ConnCore::on_datagram(base::ByteView datagram, const Udp::endpoint& from) {
    if (state == State::Closing) {
        // Answer the peer's packets with our close, a few times at most.
        if (!close_packet.empty() && close_resends < 8) {
            ++close_resends;
            send(close_packet, close_packet.size());
        }
        return;
    }
    if (!alive()) return;
    ngtcp2_path path = path_for(from);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, datagram.data(), datagram.size(), now_ts());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_DRAINING) {
            enter_draining();
        } else if (rv == NGTCP2_ERR_DROP_CONN) {
            finish(CloseReason{CloseReason::Kind::Transport, false, 0, "dropped"});
        } else if (rv == NGTCP2_ERR_DISCARD_PKT) {
            // Undecryptable or stray: ignored.
        } else {
            close_on_error(rv);
        }
        return;
    }
    if (state == State::Open || state == State::Handshaking) {
        remote = from;
        schedule_flush();
    }
}

void ConnCore::send(base::ByteView packets, std::size_t segment) {
    if (ep->config.on_send) {
        for (std::size_t at = 0; at < packets.size(); at += segment)
            ep->config.on_send(packets.subspan(at, std::min(segment, packets.size() - at)));
    }
    UdpBatchSender::send(ep->socket->socket().native_handle(), remote, packets, segment);
}

void ConnCore::write_packets() {
    if (!alive() || !conn) return;
    const std::size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / mtu, 1,
                                                            UdpBatchSender::max_segments);
    if (ep->send_buffer.size() < max_packets * mtu) ep->send_buffer.resize(max_packets * mtu);

    std::vector<StreamCore*> order;
    for (auto& [id, s] : streams)
        if (s->has_pending()) order.push_back(s.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const StreamCore* a, const StreamCore* b) { return a->priority > b->priority; });
    std::size_t next = 0;
    std::vector<StreamCore*> progressed;

    std::uint8_t* const buf = ep->send_buffer.data();
    std::uint8_t* pos = buf;
    std::size_t count = 0, segment = 0;
    const ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};

    auto flush_batch = [&] {
        if (pos != buf) send(base::ByteView(buf, static_cast<std::size_t>(pos - buf)), segment);
        pos = buf;
        count = 0;
    };
    auto done = [&] {
        for (StreamCore* s : progressed) s->send_signal.notify();
    };

    for (;;) {
        while (next < order.size() && !order[next]->has_pending()) ++next;
        StreamCore* s = next < order.size() && ngtcp2_conn_get_max_data_left(conn) > 0 ? order[next] : nullptr;
        if (!s && next < order.size()) {
            // Only FINs can go while the connection window is closed.
            while (next < order.size() && !(order[next]->has_pending() && order[next]->sent == order[next]->queued))
                ++next;
            if (next < order.size()) s = order[next];
        }
        std::array<ngtcp2_vec, 16> vecs;
        std::size_t nvec = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::int64_t stream_id = -1;
        if (s) {
            stream_id = s->id;
            nvec = s->unsent_vecs(vecs.data(), vecs.size());
            std::uint64_t covered = 0;
            for (std::size_t i = 0; i < nvec; ++i) covered += vecs[i].len;
            if (s->fin_requested && s->sent + covered == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, pos, mtu, &accepted, flags, stream_id,
                                                   nvec ? vecs.data() : nullptr, nvec, ts);
        auto account = [&] {
            if (!s || accepted < 0) return;
            s->sent += static_cast<std::uint64_t>(accepted);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
            if (progressed.empty() || progressed.back() != s) progressed.push_back(s);
        };
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_SHUT_WR && s && !s->reset_here) {
                s->peer_stopped = true;
                s->send_signal.notify();
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                ++next;
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                account();
                continue;
            }
            flush_batch();
            done();
            close_on_error(static_cast<int>(n));
            return;
        }
        account();
        if (n == 0) {
            flush_batch();
            ngtcp2_conn_update_pkt_tx_time(conn, ts);
            done();
            return;
        }
        const auto size = static_cast<std::size_t>(n);
        if (count == 0) {
            segment = size;
        } else if (size > segment) {
            // A larger packet cannot follow in the same segmented send.
            std::uint8_t* start = pos;
            pos = start;
            flush_batch();
            std::memmove(buf, start, size);
            segment = size;
        }
        pos += size;
        ++count;
        if (count == max_packets || size < segment) {
            flush_batch();
            ngtcp2_conn_update_pkt_tx_time(conn, ts);
            done();
            return;
        }
    }
}

void ConnCore::schedule_flush() {
    if (flush_posted || !alive()) return;
    flush_posted = true;
    boost::asio::post(strand, [self = shared_from_this()] {
        std::lock_guard lock(self->ep->mutex);
        self->flush_posted = false;
        self->write_packets();
        self->arm_for_state();
    });
}

void ConnCore::arm(ngtcp2_tstamp when) {
    if (when >= armed) return;
    armed = when;
    boost::asio::post(strand, [self = shared_from_this()] { self->apply_timer(); });
}

void ConnCore::arm_for_state() {
    if (alive())
        arm(ngtcp2_conn_get_expiry(conn));
    else if (state == State::Closing || state == State::Draining)
        arm(close_deadline);
}

// On the strand.
void ConnCore::apply_timer() {
    ngtcp2_tstamp when;
    {
        std::lock_guard lock(ep->mutex);
        if (state == State::Closed) return;
        when = armed;
    }
    timer.expires_at(to_time_point(when));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->on_timer();
    });
}

// On the strand, when the armed time has come.
void ConnCore::on_timer() {
    {
        std::lock_guard lock(ep->mutex);
        armed = UINT64_MAX;
        const ngtcp2_tstamp now = now_ts();
        if (state == State::Closing || state == State::Draining) {
            if (now >= close_deadline) {
                destroy();
                return;
            }
        } else if (alive()) {
            if (now >= ngtcp2_conn_get_expiry(conn)) {
                int rv = ngtcp2_conn_handle_expiry(conn, now);
                if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                    finish(CloseReason{CloseReason::Kind::IdleTimeout, false, 0, {}});
                    return;
                }
                if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
                    finish(CloseReason{CloseReason::Kind::HandshakeTimeout, false, 0, {}});
                    return;
                }
                if (rv != 0) {
                    close_on_error(rv);
                } else {
                    write_packets();
                }
            }
        } else {
            return;
        }
        if (state == State::Closed) return;
        ngtcp2_tstamp next = alive() ? ngtcp2_conn_get_expiry(conn) : close_deadline;
        armed = next;
    }
    apply_timer();
}

void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, CloseReason reason) {
    if (!alive()) return;
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ts();
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, ts);
    if (n > 0) {
        close_packet.assign(buf.data(), buf.data() + n);
        send(close_packet, close_packet.size());
    }
    state = State::Closing;
    close = std::move(reason);
    close_deadline = ts + 3 * ngtcp2_conn_get_pto(conn);
    notify_all();
    arm(close_deadline);
}

void ConnCore::refuse(std::string reason) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    close_with(ccerr, CloseReason{CloseReason::Kind::Transport, false, NGTCP2_CONNECTION_REFUSED, std::move(reason)});
}

void ConnCore::close_on_error(int liberr) {
    ngtcp2_connection_close_error ccerr;
    CloseReason reason{CloseReason::Kind::Transport, false, 0, ngtcp2_strerror(liberr)};
    if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                    0);
        if (tls_failure) reason.reason = *tls_failure;
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    reason.code = ccerr.error_code;
    close_with(ccerr, std::move(reason));
}

void ConnCore::enter_draining() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    state = State::Draining;
    close = reason_from(ccerr, true);
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
    notify_all();
    arm(close_deadline);
}

void ConnCore::finish(CloseReason reason) {
    if (!close) close = std::move(reason);
    destroy();
}

void ConnCore::destroy() {
    if (state == State::Closed) return;
    state = State::Closed;
    if (!close) close = CloseReason{CloseReason::Kind::Endpoint, false, 0, {}};
    for (const auto& key : routes) ep->remove_route(key);
    routes.clear();
    for (auto& [id, s] : streams) {
        s->closed = true;
        s->drop_send_data();
    }
    notify_all();
    auto self = shared_from_this();
    std::erase(ep->conns, self);
    boost::asio::post(strand, [self] { self->timer.cancel(); });
    ep->release_socket_if_idle();
}

// ---------------------------------------------------------------------------
// Endpoint core.

std::shared_ptr<ConnCore> EndpointCore::new_connection(bool server, const Udp::endpoint& peer,
                                                       const ngtcp2_pkt_hd* hd, const crypto::TlsConfig& tls_config,
                                                       const TransportConfig& t, QuicError& error,
                                                       const ngtcp2_cid* retried) {
    auto tls = crypto::QuicTlsSession::create(tls_config);
    if (!tls) {
        error = QuicError{QuicError::Kind::Setup, 0, {}, tls.error().tls_text()};
        return nullptr;
    }
    auto c = std::make_shared<ConnCore>(shared_from_this(), server, executor);
    c->remote = peer;
    c->tls.emplace(std::move(*tls));
    c->tls->set_owner(c.get());
    if (int rc = install_tls_hooks(c->tls->native()); rc < 0) {
        error = QuicError{QuicError::Kind::Setup, 0, {}, gnutls_strerror(rc)};
        return nullptr;
    }

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.initial_rtt = to_duration(t.initial_rtt);
    settings.max_window = t.max_connection_window;
    settings.max_stream_window = t.max_stream_window;
    settings.handshake_timeout = to_duration(t.handshake_timeout);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = t.stream_window;
    params.initial_max_stream_data_bidi_remote = t.stream_window;
    params.initial_max_stream_data_uni = t.stream_window;
    params.initial_max_data = t.connection_window;
    params.initial_max_streams_bidi = t.peer_bidi_streams;
    params.initial_max_streams_uni = t.peer_uni_streams;
    params.max_idle_timeout = to_duration(t.idle_timeout);
    params.active_connection_id_limit = 4;

    ngtcp2_cid scid;
    scid.datalen = cid_length;
    random_fill(scid.data, cid_length);
    ngtcp2_path path = c->path_for(peer);
    const ngtcp2_callbacks callbacks = make_callbacks(server);
    int rv;
    if (server) {
        if (retried) {
            params.original_dcid = *retried;
            params.retry_scid = hd->dcid;
            params.retry_scid_present = 1;
            settings.token = hd->token;
        } else {
            params.original_dcid = hd->dcid;
        }
        params.stateless_reset_token_present = 1;
        ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                     reset_secret.size(), &scid);
        rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &settings, &params,
                                    nullptr, c.get());
    } else {
        ngtcp2_cid dcid;
        dcid.datalen = cid_length;
        random_fill(dcid.data, cid_length);
        rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                    &params, nullptr, c.get());
    }
    if (rv != 0) {
        c->conn = nullptr;
        error = QuicError{QuicError::Kind::Setup, 0, {}, ngtcp2_strerror(rv)};
        return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls->native());
    if (t.keep_alive) ngtcp2_conn_set_keep_alive_timeout(c->conn, to_duration(*t.keep_alive));
    add_route(c, cid_key(scid.data, scid.datalen));
    if (server) add_route(c, cid_key(hd->dcid.data, hd->dcid.datalen));
    conns.push_back(c);
    return c;
}

void EndpointCore::on_datagram(base::ByteView datagram, const Udp::endpoint& from) {
    // ngtcp2 asserts on an empty buffer.
    if (datagram.empty()) return;
    std::lock_guard lock(mutex);
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), cid_length) != 0) return;
    if (auto it = routes.find(cid_key(vc.dcid, vc.dcidlen)); it != routes.end()) {
        auto conn = it->second;  // the routing entry may go while the packet is read
        conn->on_datagram(datagram, from);
        return;
    }
    if (!config.server || shut_down || !accepting) return;
    on_first_packet(datagram, from);
}

void EndpointCore::send_to(const Udp::endpoint& to, base::ByteView packet) {
    if (config.on_send) config.on_send(packet);
    UdpBatchSender::send(socket->socket().native_handle(), to, packet, packet.size());
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const Udp::endpoint& to) {
    ngtcp2_cid scid;
    scid.datalen = cid_length;
    random_fill(scid.data, cid_length);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const auto token_len = ngtcp2_crypto_generate_retry_token(
        token.data(), token_secret.data(), token_secret.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid,
        now_ts());
    if (token_len < 0) return;
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    const auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                             token.data(), static_cast<std::size_t>(token_len));
    if (n > 0) send_to(to, base::ByteView(buf.data(), static_cast<std::size_t>(n)));
}

void EndpointCore::on_first_packet(base::ByteView datagram, const Udp::endpoint& from) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;

    std::size_t half_open = 0, from_address = 0;
    std::shared_ptr<ConnCore> oldest;  // conns is in creation order
    for (const auto& c : conns) {
        if (!c->server || c->state != ConnCore::State::Handshaking) continue;
        ++half_open;
        if (c->remote.address() == from.address()) ++from_address;
        if (!oldest) oldest = c;
    }
    const HandshakeLimits& limits = config.handshakes;
    if (from_address >= limits.per_address) return;

    // A Retry token proves the address; one that fails is closed the way
    // the standard asks, without keeping state.
    std::optional<ngtcp2_cid> original;
    if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid odcid;
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(),
                                             token_secret.size(), hd.version,
                                             reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                             static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                             to_duration(retry_token_lifetime), now_ts()) != 0) {
            std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
            const auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
            if (n > 0) send_to(from, base::ByteView(buf.data(), static_cast<std::size_t>(n)));
            return;
        }
        original = odcid;
    }
    if (!original && half_open >= limits.retry_from) {
        if (hd.type == NGTCP2_PKT_INITIAL) send_retry(hd, from);
        return;
    }
    if (half_open >= limits.total) {
        if (!oldest) return;
        oldest->refuse("too many handshakes");
    }
    if (conns.size() >= max_connections) return;

    QuicError error;
    auto conn = new_connection(true, from, &hd, *config.server, config.transport, error,
                               original ? &*original : nullptr);
    if (!conn) return;
    conn->on_datagram(datagram, from);
    if (!conn->alive()) return;
    conn->arm_for_state();
    if (config.hand_out_on_arrival) {
        conn->handed_out = true;
        if (!accepted.try_send(conn)) conn->refuse("accept backlog full");
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Handles.

using detail::ConnCore;
using detail::ConnOwner;
using detail::StreamCore;

namespace {
QuicError stream_error(const StreamCore& s) {
    const ConnCore& c = *s.conn;
    if (!c.alive()) return c.closed_error();
    return QuicError{QuicError::Kind::Closed, 0, c.close, "stream closed"};
}
}  // namespace

SendStream::SendStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnOwner> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        SendStream old(std::move(*this));
        core_ = std::move(other.core_);
        owner_ = std::move(other.owner_);
    }
    return *this;
}
SendStream::~SendStream() {
    if (core_) (void)finish();
}

std::int64_t SendStream::id() const { return core_->id; }

boost::asio::awaitable<QuicResult<void>> SendStream::write_all(base::ByteView bytes) {
    auto core = core_;
    auto owner = owner_;
    std::size_t done = 0;
    for (;;) {
        {
            std::lock_guard lock(core->conn->ep->mutex);
            StreamCore& s = *core;
            if (s.stop_code || s.peer_stopped)
                co_return std::unexpected(QuicError{QuicError::Kind::Stopped, s.stop_code.value_or(0), {}, {}});
            if (s.reset_here || s.fin_requested)
                co_return std::unexpected(QuicError{QuicError::Kind::LocallyEnded, 0, {}, {}});
            if (s.closed || !s.conn->alive()) co_return std::unexpected(stream_error(s));
            const std::uint64_t unsent = s.queued - s.sent;
            if (unsent < send_buffer_limit) {
                const std::size_t take =
                    std::min<std::size_t>(bytes.size() - done, static_cast<std::size_t>(send_buffer_limit - unsent));
                if (take > 0) {
                    s.append(bytes.subspan(done, take));
                    done += take;
                    s.conn->schedule_flush();
                }
                if (done == bytes.size()) co_return QuicResult<void>{};
            }
        }
        co_await core->send_signal.wait();
    }
}

QuicResult<void> SendStream::finish() {
    std::lock_guard lock(core_->conn->ep->mutex);
    StreamCore& s = *core_;
    if (s.stop_code || s.peer_stopped)
        return std::unexpected(QuicError{QuicError::Kind::Stopped, s.stop_code.value_or(0), {}, {}});
    if (s.reset_here || s.fin_requested) return {};
    if (s.closed || !s.conn->alive()) return std::unexpected(stream_error(s));
    s.fin_requested = true;
    s.conn->schedule_flush();
    return {};
}

void SendStream::reset(std::uint64_t code) {
    std::lock_guard lock(core_->conn->ep->mutex);
    StreamCore& s = *core_;
    if (s.reset_here || s.closed || !s.conn->alive() || (s.fin_sent && s.acked == s.queued)) return;
    s.reset_here = true;
    ngtcp2_conn_shutdown_stream_write(s.conn->conn, s.id, code);
    s.send_signal.notify();
    s.conn->schedule_flush();
}

void SendStream::set_priority(int priority) {
    std::lock_guard lock(core_->conn->ep->mutex);
    core_->priority = priority;
}

boost::asio::awaitable<QuicResult<void>> SendStream::wait_acked_or_stopped() {
    auto core = core_;
    auto owner = owner_;
    for (;;) {
        {
            std::lock_guard lock(core->conn->ep->mutex);
            StreamCore& s = *core;
            if (s.stop_code || s.peer_stopped)
                co_return std::unexpected(QuicError{QuicError::Kind::Stopped, s.stop_code.value_or(0), {}, {}});
            if (s.fin_sent && s.acked >= s.queued) co_return QuicResult<void>{};
            if (s.closed && s.fin_sent) co_return QuicResult<void>{};
            if (s.reset_here) co_return std::unexpected(QuicError{QuicError::Kind::LocallyEnded, 0, {}, {}});
            if (s.closed || !s.conn->alive()) co_return std::unexpected(stream_error(s));
        }
        co_await core->send_signal.wait();
    }
}

RecvStream::RecvStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnOwner> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        RecvStream old(std::move(*this));
        core_ = std::move(other.core_);
        owner_ = std::move(other.owner_);
    }
    return *this;
}
RecvStream::~RecvStream() {
    if (!core_) return;
    bool ended;
    {
        std::lock_guard lock(core_->conn->ep->mutex);
        ended = core_->fin_received && core_->read_pos == core_->received.size();
    }
    if (!ended) stop(0);
}

std::int64_t RecvStream::id() const { return core_->id; }

namespace {
// Takes up to `max` buffered bytes and gives their room back to the peer.
std::size_t consume(StreamCore& s, std::uint8_t* out, std::size_t max) {
    const std::size_t n = std::min(max, s.received.size() - s.read_pos);
    if (n == 0) return 0;
    std::memcpy(out, s.received.data() + s.read_pos, n);
    s.read_pos += n;
    if (s.read_pos == s.received.size()) {
        s.received.clear();
        s.read_pos = 0;
    } else if (s.read_pos >= (64u << 10) && s.read_pos >= s.received.size() / 2) {
        // Compacting only once the read part outweighs the rest keeps the
        // copying linear in the bytes received.
        s.received.erase(s.received.begin(), s.received.begin() + static_cast<std::ptrdiff_t>(s.read_pos));
        s.read_pos = 0;
    }
    ConnCore& c = *s.conn;
    if (c.alive() && !s.closed) {
        ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
        ngtcp2_conn_extend_max_offset(c.conn, n);
        s.consumed_unannounced += n;
        if (s.consumed_unannounced >= window_update_step || s.received.empty()) {
            s.consumed_unannounced = 0;
            c.schedule_flush();
        }
    }
    return n;
}
}  // namespace

boost::asio::awaitable<QuicResult<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
    auto core = core_;
    auto owner = owner_;
    std::size_t filled = 0;
    for (;;) {
        {
            std::lock_guard lock(core->conn->ep->mutex);
            StreamCore& s = *core;
            if (s.stopped_here) co_return std::unexpected(QuicError{QuicError::Kind::LocallyEnded, 0, {}, {}});
            filled += consume(s, out.data() + filled, out.size() - filled);
            if (filled == out.size()) co_return QuicResult<void>{};
            if (s.reset_code) co_return std::unexpected(QuicError{QuicError::Kind::Reset, *s.reset_code, {}, {}});
            if (s.fin_received) co_return std::unexpected(QuicError{QuicError::Kind::Finished, filled, {}, {}});
            if (s.closed || !s.conn->alive()) co_return std::unexpected(stream_error(s));
        }
        co_await core->recv_signal.wait();
    }
}

boost::asio::awaitable<QuicResult<base::Bytes>> RecvStream::read_some(std::size_t max) {
    auto core = core_;
    auto owner = owner_;
    for (;;) {
        {
            std::lock_guard lock(core->conn->ep->mutex);
            StreamCore& s = *core;
            if (s.stopped_here) co_return std::unexpected(QuicError{QuicError::Kind::LocallyEnded, 0, {}, {}});
            const std::size_t available = std::min(max, s.received.size() - s.read_pos);
            if (available > 0) {
                base::Bytes out(available);
                consume(s, out.data(), available);
                co_return out;
            }
            if (s.reset_code) co_return std::unexpected(QuicError{QuicError::Kind::Reset, *s.reset_code, {}, {}});
            if (s.fin_received) co_return base::Bytes{};
            if (s.closed || !s.conn->alive()) co_return std::unexpected(stream_error(s));
        }
        co_await core->recv_signal.wait();
    }
}

void RecvStream::stop(std::uint64_t code) {
    std::lock_guard lock(core_->conn->ep->mutex);
    StreamCore& s = *core_;
    if (s.stopped_here) return;
    s.stopped_here = true;
    ConnCore& c = *s.conn;
    const std::size_t dropped = s.received.size() - s.read_pos;
    s.received.clear();
    s.read_pos = 0;
    s.recv_signal.notify();
    if (!c.alive() || s.closed || s.reset_code || s.fin_received) return;
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
    ngtcp2_conn_extend_max_offset(c.conn, dropped);
    c.schedule_flush();
}

// ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<ConnOwner> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {}
Connection::~Connection() = default;

boost::asio::awaitable<QuicResult<BiStream>> Connection::open_bi() {
    auto core = core_;
    auto owner = owner_;
    for (;;) {
        {
            std::lock_guard lock(core->ep->mutex);
            if (!core->alive()) co_return std::unexpected(core->closed_error());
            std::int64_t id = -1;
            int rv = ngtcp2_conn_open_bidi_stream(core->conn, &id, nullptr);
            if (rv == 0) {
                auto s = std::make_shared<StreamCore>(core.get(), id, core->ep->executor);
                core->streams[id] = s;
                co_return BiStream{SendStream(s, owner), RecvStream(s, owner)};
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                co_return std::unexpected(QuicError{QuicError::Kind::Closed, 0, core->close, ngtcp2_strerror(rv)});
        }
        co_await core->streams_signal.wait();
    }
}

boost::asio::awaitable<QuicResult<BiStream>> Connection::accept_bi() {
    auto core = core_;
    auto owner = owner_;
    for (;;) {
        {
            std::lock_guard lock(core->ep->mutex);
            if (!core->incoming.empty()) {
                auto s = std::move(core->incoming.front());
                core->incoming.pop_front();
                co_return BiStream{SendStream(s, owner), RecvStream(s, owner)};
            }
            if (!core->alive()) co_return std::unexpected(core->closed_error());
        }
        co_await core->incoming_signal.wait();
    }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lock(core_->ep->mutex);
    if (!core_->alive()) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    core_->close_with(ccerr, CloseReason{CloseReason::Kind::Application, false, code, std::string(reason)});
}

void Connection::refuse() {
    std::lock_guard lock(core_->ep->mutex);
    core_->refuse();
}

boost::asio::awaitable<CloseReason> Connection::closed() {
    auto core = core_;
    for (;;) {
        {
            std::lock_guard lock(core->ep->mutex);
            if (!core->alive() && core->close) co_return *core->close;
        }
        co_await core->state_signal.wait();
    }
}

std::optional<CloseReason> Connection::close_reason() const {
    std::lock_guard lock(core_->ep->mutex);
    if (core_->alive()) return std::nullopt;
    return core_->close;
}

std::optional<std::uint64_t> Connection::peer_close_code() const {
    auto reason = close_reason();
    if (reason && reason->by_peer && reason->kind == CloseReason::Kind::Application) return reason->code;
    return std::nullopt;
}

DatagramSocket::Endpoint Connection::remote_address() const {
    std::lock_guard lock(core_->ep->mutex);
    return core_->remote;
}

std::optional<base::Bytes> Connection::alpn_protocol() const {
    std::lock_guard lock(core_->ep->mutex);
    return core_->tls->alpn_protocol();
}

std::vector<base::Bytes> Connection::peer_certificates() const {
    std::lock_guard lock(core_->ep->mutex);
    return core_->tls->peer_certificates();
}

base::Bytes Connection::peer_transport_params() const {
    std::lock_guard lock(core_->ep->mutex);
    return core_->peer_params;
}

crypto::Result<void> Connection::export_keying_material(std::string_view label, base::ByteView context,
                                                        std::span<std::uint8_t> out) const {
    std::lock_guard lock(core_->ep->mutex);
    if (core_->state == ConnCore::State::Handshaking)
        return std::unexpected(crypto::HandshakeError::tls("handshake not complete"));
    return core_->tls->export_keying_material(label, context, out);
}

// ---------------------------------------------------------------------------

Connecting::Connecting(std::shared_ptr<ConnCore> core, std::shared_ptr<ConnOwner> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {}
Connecting::Connecting(Connecting&&) noexcept = default;
Connecting& Connecting::operator=(Connecting&&) noexcept = default;
Connecting::~Connecting() = default;

boost::asio::awaitable<QuicResult<Connection>> Connection::once_established(std::shared_ptr<ConnCore> core,
                                                                            std::shared_ptr<ConnOwner> owner) {
    for (;;) {
        {
            std::lock_guard lock(core->ep->mutex);
            if (core->state == ConnCore::State::Open) co_return Connection(core, owner);
            if (!core->alive()) co_return std::unexpected(core->closed_error());
        }
        co_await core->state_signal.wait();
    }
}

boost::asio::awaitable<QuicResult<Connection>> Connecting::established() {
    return Connection::once_established(core_, owner_);
}

Incoming::Incoming(std::shared_ptr<ConnCore> core, std::shared_ptr<ConnOwner> owner)
    : core_(std::move(core)), owner_(std::move(owner)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

DatagramSocket::Endpoint Incoming::remote_address() const { return Connection(core_, owner_).remote_address(); }

void Incoming::refuse() { Connection(core_, owner_).refuse(); }

boost::asio::awaitable<QuicResult<Connection>> Incoming::established() { return Connection::once_established(core_, owner_); }

// ---------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
Endpoint::~Endpoint() = default;

QuicResult<Endpoint> Endpoint::create(std::shared_ptr<DatagramSocket> socket, EndpointConfig config) {
    if (!socket) return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "no socket"});
    if (config.server && config.server->role != crypto::TlsRole::Server)
        return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "server settings of a client"});
    if (config.client && config.client->role != crypto::TlsRole::Client)
        return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "client settings of a server"});
    auto core = std::make_shared<detail::EndpointCore>(socket, std::move(config));
    std::weak_ptr<detail::EndpointCore> weak = core;
    socket->set_handler([weak](base::ByteView datagram, const DatagramSocket::Endpoint& from,
                               const DatagramSocket::Endpoint&) {
        if (auto ep = weak.lock()) ep->on_datagram(datagram, from);
    });
    return Endpoint(std::move(core));
}

QuicResult<std::shared_ptr<ConnCore>> detail::EndpointCore::start_client(const Udp::endpoint& peer,
                                                                         const crypto::TlsConfig& tls,
                                                                         const TransportConfig& transport) {
    if (shut_down) return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "endpoint shut down"});
    if (tls.role != crypto::TlsRole::Client)
        return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "server settings for a client connection"});
    QuicError error;
    auto c = new_connection(false, to_socket_family(peer, local), nullptr, tls, transport, error);
    if (!c) return std::unexpected(error);
    c->write_packets();
    c->arm_for_state();
    return c;
}

QuicResult<Connecting> Endpoint::connect(const DatagramSocket::Endpoint& peer) {
    QuicResult<std::shared_ptr<ConnCore>> c;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->config.client)
            return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "no client settings"});
        c = core_->start_client(peer, *core_->config.client, core_->config.transport);
    }
    if (!c) return std::unexpected(c.error());
    auto owner = std::make_shared<ConnOwner>(*c);
    return Connecting(*c, std::move(owner));
}

QuicResult<Connecting> Endpoint::connect(const DatagramSocket::Endpoint& peer, const ClientConfig& client) {
    QuicResult<std::shared_ptr<ConnCore>> c;
    {
        std::lock_guard lock(core_->mutex);
        c = core_->start_client(peer, client.tls, client.transport);
    }
    if (!c) return std::unexpected(c.error());
    auto owner = std::make_shared<ConnOwner>(*c);
    return Connecting(*c, std::move(owner));
}

boost::asio::awaitable<QuicResult<Connection>> Endpoint::accept() {
    auto core = core_;
    for (;;) {
        auto next = co_await core->accepted.receive();
        if (!next) co_return std::unexpected(QuicError{QuicError::Kind::Closed, 0, {}, "endpoint shut down"});
        auto owner = std::make_shared<ConnOwner>(*next);
        if (!core->config.hand_out_on_arrival) co_return Connection(*next, std::move(owner));
        // Handed out on arrival: one handshake at a time, failures skipped.
        auto established = co_await Connection::once_established(*next, std::move(owner));
        if (established) co_return std::move(*established);
    }
}

boost::asio::awaitable<QuicResult<Incoming>> Endpoint::accept_incoming() {
    auto core = core_;
    auto next = co_await core->accepted.receive();
    if (!next) co_return std::unexpected(QuicError{QuicError::Kind::Closed, 0, {}, "endpoint shut down"});
    auto owner = std::make_shared<ConnOwner>(*next);
    co_return Incoming(*next, std::move(owner));
}

void Endpoint::shutdown(std::uint64_t code) {
    std::lock_guard lock(core_->mutex);
    core_->shut_down = true;
    core_->accepted.close();
    // A connection waiting to be accepted holds the endpoint from its queue.
    while (core_->accepted.try_receive()) {
    }
    auto conns = core_->conns;
    for (auto& c : conns) {
        if (!c->alive()) continue;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
        c->close_with(ccerr, CloseReason{CloseReason::Kind::Application, false, code, {}});
    }
    core_->release_socket_if_idle();
}

void Endpoint::stop_accepting() {
    std::lock_guard lock(core_->mutex);
    core_->accepting = false;
    core_->accepted.close();
    while (auto waiting = core_->accepted.try_receive()) {
        auto& c = *waiting;
        if (!c->alive()) continue;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        c->close_with(ccerr, CloseReason{CloseReason::Kind::Application, false, 0, {}});
    }
}

DatagramSocket::Endpoint Endpoint::local_address() const { return core_->local; }

std::size_t Endpoint::connection_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->conns.size();
}

}  // namespace bv::session::quic
