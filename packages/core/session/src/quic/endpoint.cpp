// The endpoint: routing of datagrams to connections, new connections on
// either side, and its handles.
//
// Handshakes that have not completed (half-open) cost the server a TLS
// session and a signature each and prove nothing about the peer, so the
// endpoint bounds them per source address and in total, and under load it
// asks for proof of address with a Retry before it keeps any state.

#include "endpoint_core.hpp"

#include "tls_glue.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <array>
#include <mutex>
#include <vector>

namespace bv::session::quic {

namespace detail {

namespace {

// Datagrams from the socket enter on_datagram, which looks up the destination id in routes under
// the endpoint's mutex and passes them to a connection or, on a server still accepting, to
// on_first_packet. Both sides build connections through new_connection. Work that received packets
// cause is queued in to_wake and to_flush and done by one posted batch_pass. Server connections
// reach accept and accept_incoming through the accepted queue, while connect returns its
// connection directly. Core and connections hold each other by shared pointer, so a connection
// must leave conns and routes before either can be freed.
constexpr std::size_t cid_length = 16;
// A Retry token is answered within one round trip; 10 s is the handshake's
// own limit and covers any real path.
constexpr std::chrono::seconds retry_token_lifetime{10};
// A client's first datagram is at least this large (RFC 9000, 14.1); only
// such a datagram is worth a Version Negotiation answer.
constexpr std::size_t smallest_initial = 1200;

// Abandons the endpoints of one execution context when it shuts down. A
// closing connection keeps its endpoint, and the endpoint keeps it, until
// its closing period ends; when the context goes first, its pending timer is
// destroyed unrun and only this breaks the circle.
class EndpointReaper final : public boost::asio::execution_context::service {
public:
    using key_type = EndpointReaper;
    // Asio finds a service by the address of this id, so there must be exactly one per program;
    // inline gives that.
    static inline boost::asio::execution_context::id id;

    explicit EndpointReaper(boost::asio::execution_context& context) : service(context) {}

    // Dead entries are pruned on each add, so a context that creates and drops many endpoints does
    // not collect expired pointers.
    void add(const std::shared_ptr<EndpointCore>& endpoint) {
        std::lock_guard lock(mutex_);
        std::erase_if(endpoints_, [](const auto& e) { return e.expired(); });
        endpoints_.push_back(endpoint);
    }

private:
    // The list is swapped out first so that abandon, which takes the endpoint's own mutex and may
    // release its last references, runs without this mutex held.
    void shutdown() override {
        std::vector<std::weak_ptr<EndpointCore>> endpoints;
        {
            std::lock_guard lock(mutex_);
            endpoints.swap(endpoints_);
        }
        for (auto& weak : endpoints)
            if (auto endpoint = weak.lock()) endpoint->abandon();
    }

    std::mutex mutex_;
    // Weak, so that being registered here does not keep an endpoint alive.
    std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

}  // namespace

// Empties every container that holds a connection or stream, which breaks the ownership circle. A
// connection can land in dropped several times, from accepted, conns and to_flush; closing it
// again changes nothing.
void EndpointCore::abandon() {
    // Declared before the lock's scope so they are destroyed after it. A connection may hold the
    // last reference to this endpoint, and freeing that under the lock would destroy a locked
    // mutex.
    std::vector<std::shared_ptr<ConnCore>> dropped;
    std::vector<std::shared_ptr<StreamCore>> unwoken;
    {
        std::lock_guard lock(mutex);
        shut_down = true;
        accepted.close();
        while (auto waiting = accepted.try_receive()) dropped.push_back(std::move(*waiting));
        dropped.insert(dropped.end(), conns.begin(), conns.end());
        conns.clear();
        routes.clear();
        // wake_queued stays true on these streams, so a later wake_later for one of them returns
        // before it could post to the context.
        unwoken.swap(to_wake);
        dropped.insert(dropped.end(), to_flush.begin(), to_flush.end());
        to_flush.clear();
        // Nothing may be posted to the context any more: closed in place,
        // without the close's own timers and wake-ups.
        for (auto& c : dropped) {
            c->state = ConnCore::State::Closed;
            // A reason already recorded is kept, so a connection that was closing for its own
            // cause still reports that cause.
            if (!c->close) c->close = CloseReason{CloseReason::Kind::Endpoint, false, 0, "runtime ended"};
            c->routes.clear();
        }
    }
    // Released outside the lock: the last reference may go here.
}

// The caller holds the mutex. A server call needs hd, a client call passes null. The connection
// enters routes and conns only after every step that can fail, so on a null return the endpoint is
// unchanged and error says why.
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
    // A raw pointer is enough, since the session is a member of the connection it points to; a
    // shared one would make the connection own itself.
    c->tls->set_owner(c.get());
    if (int rc = install_tls_hooks(c->tls->native()); rc < 0) {
        error = QuicError{QuicError::Kind::Setup, 0, {}, gnutls_strerror(rc)};
        return nullptr;
    }

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // ngtcp2 compares later timestamps with this one, so they must all come from the same
    // monotonic clock, now_ts.
    settings.initial_ts = now_ts();
    // ngtcp2 counts in nanoseconds: a setting of 100 ms becomes 100 * 1,000,000 = 100,000,000.
    settings.initial_rtt = to_duration(t.initial_rtt);
    // The ceiling up to which ngtcp2 may grow the receive window by itself; the starting size is
    // initial_max_data below.
    settings.max_window = t.max_connection_window;
    settings.max_stream_window = t.max_stream_window;
    settings.handshake_timeout = to_duration(t.handshake_timeout);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Local and remote are seen from the sender of the parameters: local covers bidirectional
    // streams this side opens, remote those the peer opens.
    params.initial_max_stream_data_bidi_local = t.stream_window;
    params.initial_max_stream_data_bidi_remote = t.stream_window;
    params.initial_max_stream_data_uni = t.stream_window;
    params.initial_max_data = t.connection_window;
    params.initial_max_streams_bidi = t.peer_bidi_streams;
    params.initial_max_streams_uni = t.peer_uni_streams;
    // Each side announces its own value and the smaller one applies, so the peer can shorten this
    // timeout but not lengthen it.
    params.max_idle_timeout = to_duration(t.idle_timeout);
    params.active_connection_id_limit = 4;

    ngtcp2_cid scid;
    scid.datalen = cid_length;
    // The peer puts this id on the packets it sends here, so it doubles as the routing key and
    // must be unpredictable and practically unique.
    random_fill(scid.data, cid_length);
    ngtcp2_path path = c->path_for(peer);
    const ngtcp2_callbacks callbacks = make_callbacks(server);
    int rv;
    if (server) {
        // After a Retry the client addresses the id the Retry gave it, so hd->dcid is that id, and
        // the first id it used comes from the token. The client compares both parameters with what
        // it saw and gives up the handshake if they differ.
        if (retried) {
            params.original_dcid = *retried;
            params.retry_scid = hd->dcid;
            params.retry_scid_present = 1;
            settings.token = hd->token;
        } else {
            params.original_dcid = hd->dcid;
        }
        // Only a server may send this parameter. The token is derived from reset_secret and the
        // id, so it can be computed again from the id alone.
        params.stateless_reset_token_present = 1;
        ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                     reset_secret.size(), &scid);
        // The client's source id becomes the destination id of our packets. The last argument is
        // the user_data that core_of casts back to ConnCore in the callbacks.
        rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &settings, &params,
                                    nullptr, c.get());
    } else {
        // A client does not know the server's id yet, so it makes one up for its first packets;
        // the Initial keys are derived from it.
        ngtcp2_cid dcid;
        dcid.datalen = cid_length;
        random_fill(dcid.data, cid_length);
        rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                    &params, nullptr, c.get());
    }
    if (rv != 0) {
        // The destructor deletes any non-null conn, so a failed creation must leave null here.
        c->conn = nullptr;
        error = QuicError{QuicError::Kind::Setup, 0, {}, ngtcp2_strerror(rv)};
        return nullptr;
    }
    // The callbacks need the TLS session as soon as a packet is read or written, so it is attached
    // before the connection is returned.
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls->native());
    if (t.keep_alive) ngtcp2_conn_set_keep_alive_timeout(c->conn, to_duration(*t.keep_alive));
    add_route(c, cid_key(scid.data, scid.datalen));
    // Until the client has our first answer it keeps sending to the id it chose itself. Without
    // this second route, a repeated Initial would look like a new peer and open another
    // connection.
    if (server) add_route(c, cid_key(hd->dcid.data, hd->dcid.datalen));
    // Appending keeps conns in creation order, which on_first_packet relies on to find the oldest
    // handshake.
    conns.push_back(c);
    return c;
}

// Known connections are looked up before the accepting and shut_down checks, so they still receive
// packets while new peers are turned away.
void EndpointCore::on_datagram(base::ByteView datagram, const Udp::endpoint& from) {
    // ngtcp2 asserts on an empty buffer.
    if (datagram.empty()) return;
    std::lock_guard lock(mutex);
    ngtcp2_version_cid vc;
    // A short header does not carry the length of its id, so the decoder must be told. Ids this
    // endpoint issues must therefore have exactly cid_length bytes or their packets would not
    // match a route.
    const int decoded = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), cid_length);
    if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (config.server && !shut_down && accepting) answer_version(vc, datagram.size(), from);
        return;
    }
    if (decoded != 0) return;
    if (auto it = routes.find(cid_key(vc.dcid, vc.dcidlen)); it != routes.end()) {
        auto conn = it->second;  // the routing entry may go while the packet is read
        conn->on_datagram(datagram, from);
        return;
    }
    if (!config.server || shut_down || !accepting) return;
    on_first_packet(datagram, from);
}

// Called with the mutex held. The flag keeps a stream in the list once, so ten packets for it in
// one batch give one wake-up; the shared pointer keeps it alive until then.
void EndpointCore::wake_later(StreamCore& stream) {
    if (stream.wake_queued) return;
    stream.wake_queued = true;
    to_wake.push_back(stream.shared_from_this());
    post_batch_pass();
}

// Called with the mutex held. A closing or closed connection is not queued, as batch_pass would
// skip it anyway.
void EndpointCore::flush_later(ConnCore& conn) {
    if (conn.flush_queued || !conn.alive()) return;
    conn.flush_queued = true;
    to_flush.push_back(conn.shared_from_this());
    post_batch_pass();
}

void EndpointCore::post_batch_pass() {
    if (batch_pass_posted) return;
    // Set under the mutex, so at most one pass is pending; the captured shared pointer keeps the
    // endpoint alive until it runs.
    batch_pass_posted = true;
    // The socket's executor runs this after the receive pass that is
    // delivering datagrams now.
    boost::asio::post(executor, [self = shared_from_this()] { self->batch_pass(); });
}

// Sends first, under the lock, then wakes the streams' tasks after releasing it, so a woken task
// does not meet a mutex still held by this pass.
void EndpointCore::batch_pass() {
    std::vector<std::shared_ptr<StreamCore>> streams;
    std::vector<std::shared_ptr<ConnCore>> flushed;
    {
        std::lock_guard lock(mutex);
        // Cleared before the lists are taken, so work queued from here on posts a pass of its own
        // and is not left behind.
        batch_pass_posted = false;
        flushed.swap(to_flush);
        for (auto& c : flushed) {
            c->flush_queued = false;
            // The connection may have closed between being queued and this pass.
            if (!c->alive()) continue;
            // Under the lock like every send pass; the strand only orders
            // the timer.
            c->write_packets();
            c->arm_for_state();
        }
        // Taken after the sends, so a stream queued during them is woken in this pass too.
        streams.swap(to_wake);
        for (auto& s : streams) s->wake_queued = false;
    }
    // The queue does not record whether data or an acknowledgement came, so both sides are woken
    // and a task must check its condition again.
    for (auto& s : streams) {
        s->recv_signal.notify();
        s->send_signal.notify();
    }
}

void EndpointCore::send_to(const Udp::endpoint& to, base::ByteView packet) {
    if (config.on_send) config.on_send(packet);
    // The segment size equals the whole length, so the packet leaves as a single datagram.
    UdpBatchSender::send(socket->socket().native_handle(), to, packet, packet.size());
}

// With the bucket empty the answer is dropped silently; a real client repeats its Initial and gets
// another chance.
void EndpointCore::answer_unproven(const Udp::endpoint& to, base::ByteView packet) {
    if (token_bucket_allow(unproven_answers, std::chrono::steady_clock::now())) send_to(to, packet);
}

// With smallest_initial at 1200, a datagram of 1199 bytes gets no answer and one of 1200 does.
void EndpointCore::answer_version(const ngtcp2_version_cid& vc, std::size_t datagram_size, const Udp::endpoint& to) {
    // Only a datagram the size of a client's first one is answered, and
    // never a Version Negotiation packet itself (version 0): the answer is
    // smaller than what came, and two endpoints cannot answer each other
    // for ever.
    if (vc.version == 0 || datagram_size < smallest_initial) return;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // Version Negotiation leaves some bits of its first byte undefined, and they are filled at
    // random.
    std::uint8_t unused = 0;
    random_fill(&unused, 1);
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    // The peer's ids swapped back, as the client matches them.
    const auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, std::size(versions));
    if (n > 0) answer_unproven(to, base::ByteView(buf.data(), static_cast<std::size_t>(n)));
}

// Keeps nothing about the peer: the token itself carries the client's first destination id and the
// time, sealed with token_secret and bound to the address. The new scid comes back as the
// destination id of the client's next Initial, where on_first_packet checks it against the token.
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
    if (n > 0) answer_unproven(to, base::ByteView(buf.data(), static_cast<std::size_t>(n)));
}

// Runs under the mutex taken in on_datagram. The checks go from cheap to costly: the limit per
// address, the token, the Retry threshold, the total, and only then a TLS session.
void EndpointCore::on_first_packet(base::ByteView datagram, const Udp::endpoint& from) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;

    std::size_t half_open = 0, from_address = 0;
    std::shared_ptr<ConnCore> oldest;  // conns is in creation order
    for (const auto& c : conns) {
        // Connections this endpoint opened itself and those past their handshake do not count as
        // half-open.
        if (!c->server || c->state != ConnCore::State::Handshaking) continue;
        ++half_open;
        // The port is left out, so one host cannot get round the limit by changing ports.
        if (c->remote.address() == from.address()) ++from_address;
        if (!oldest) oldest = c;
    }
    const HandshakeLimits& limits = config.handshakes;
    // Dropped without an answer, even with a valid token. With a limit of 4, the fifth handshake
    // at once from an address is ignored.
    if (from_address >= limits.per_address) return;

    // A Retry token proves the address; one that fails is closed the way
    // the standard asks, without keeping state.
    std::optional<ngtcp2_cid> original;
    // The first byte tells Retry tokens from other kinds; a token of another kind counts as none,
    // and the peer may still be sent a Retry.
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
            if (n > 0) answer_unproven(from, base::ByteView(buf.data(), static_cast<std::size_t>(n)));
            return;
        }
        original = odcid;
    }
    // With retry_from 8 and total 32, for example, a peer without a token is admitted while 7
    // handshakes are open and gets a Retry at 8. One with a valid token passes here, and at 32 it
    // displaces the oldest handshake.
    if (!original && half_open >= limits.retry_from) {
        if (hd.type == NGTCP2_PKT_INITIAL) send_retry(hd, from);
        return;
    }
    if (half_open >= limits.total) {
        // Empty only if no handshake is open, which can reach this line only with a total of 0;
        // then nobody is admitted.
        if (!oldest) return;
        oldest->refuse("too many handshakes");
    }
    // conns also holds the connections this endpoint opened as a client, so they use up room for
    // incoming ones.
    if (conns.size() >= max_connections) return;

    QuicError error;
    auto conn = new_connection(true, from, &hd, *config.server, config.transport, error,
                               original ? &*original : nullptr);
    if (!conn) return;
    // The datagram that created the connection holds the start of the client's handshake, so it
    // must be fed in here. Reading it can already end the connection, hence the check after it.
    conn->on_datagram(datagram, from);
    if (!conn->alive()) return;
    conn->arm_for_state();
    // Queued while still in its handshake, so that accept_incoming can return it early. A full
    // queue refuses the newcomer and leaves those waiting in place.
    if (config.hand_out_on_arrival) {
        conn->handed_out = true;
        if (!accepted.try_send(conn)) conn->refuse("accept backlog full");
    }
}

}  // namespace detail

using detail::ConnCore;
using detail::ConnOwner;

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
// Drops only this handle's reference. Connections still in the core keep it alive and go on;
// ending them takes shutdown.
Endpoint::~Endpoint() = default;

// The roles are checked before anything is registered, so a refused configuration leaves the
// socket's handler as it was.
QuicResult<Endpoint> Endpoint::create(std::shared_ptr<DatagramSocket> socket, EndpointConfig config) {
    if (!socket) return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "no socket"});
    if (config.server && config.server->role != crypto::TlsRole::Server)
        return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "server settings of a client"});
    if (config.client && config.client->role != crypto::TlsRole::Client)
        return std::unexpected(QuicError{QuicError::Kind::Setup, 0, {}, "client settings of a server"});
    auto core = std::make_shared<detail::EndpointCore>(socket, std::move(config));
    // The first endpoint on a context creates the reaper there; later ones share it.
    boost::asio::use_service<detail::EndpointReaper>(boost::asio::query(core->executor, boost::asio::execution::context))
        .add(core);
    // The core owns the socket, so a strong pointer in the socket's handler would keep both alive
    // for ever.
    std::weak_ptr<detail::EndpointCore> weak = core;
    socket->set_handler([weak](base::ByteView datagram, const DatagramSocket::Endpoint& from,
                               const DatagramSocket::Endpoint&) {
        if (auto ep = weak.lock()) ep->on_datagram(datagram, from);
    });
    return Endpoint(std::move(core));
}

// The caller holds the mutex. The first packets are sent at once, and the timer is then armed so
// that a lost one is sent again.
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

// The lock covers only the start of the connection. The owner made afterwards closes it when the
// last handle is gone, so dropping the returned Connecting gives up the attempt.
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

// Does not look at config.client, so an endpoint set up only as a server can also connect with
// settings given per call.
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
    // The coroutine keeps its own reference, so the Endpoint may be destroyed while this waits.
    auto core = core_;
    for (;;) {
        auto next = co_await core->accepted.receive();
        if (!next) co_return std::unexpected(QuicError{QuicError::Kind::Closed, 0, {}, "endpoint shut down"});
        // Owned from the moment it leaves the queue, so a connection that is not handed on to the
        // caller gets closed.
        auto owner = std::make_shared<ConnOwner>(*next);
        if (!core->config.hand_out_on_arrival) co_return Connection(*next, std::move(owner));
        // Handed out on arrival: one handshake at a time, failures skipped.
        auto established = co_await Connection::once_established(*next, std::move(owner));
        if (established) co_return std::move(*established);
    }
}

// Returns without waiting for the handshake. It takes from the same queue as accept, so a
// connection goes to one or the other.
boost::asio::awaitable<QuicResult<Incoming>> Endpoint::accept_incoming() {
    auto core = core_;
    auto next = co_await core->accepted.receive();
    if (!next) co_return std::unexpected(QuicError{QuicError::Kind::Closed, 0, {}, "endpoint shut down"});
    auto owner = std::make_shared<ConnOwner>(*next);
    co_return Incoming(*next, std::move(owner));
}

// The flag and the closed queue come first, so no new connection can start while the existing ones
// are closed with the given code.
void Endpoint::shutdown(std::uint64_t code) {
    std::lock_guard lock(core_->mutex);
    core_->shut_down = true;
    core_->accepted.close();
    // A connection waiting to be accepted holds the endpoint from its queue.
    while (core_->accepted.try_receive()) {
    }
    // A copy, because closing a connection may remove it from conns and would invalidate the
    // iteration; it also keeps each one alive through the loop.
    auto conns = core_->conns;
    for (auto& c : conns) {
        if (!c->alive()) continue;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
        c->close_with(ccerr, CloseReason{CloseReason::Kind::Application, false, code, {}});
    }
    // Detaches the socket's handler only if no connection is left; those still closing need it to
    // receive the peer's packets.
    core_->release_socket_if_idle();
}

// Leaves shut_down false, so connections already handed out go on and connect still works. Those
// waiting in the queue are closed with code 0, as nobody can accept them any more.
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

// Read once when the core was built, so no lock is taken.
DatagramSocket::Endpoint Endpoint::local_address() const { return core_->local; }

// Counts both directions and includes connections still in their handshake or not yet dropped
// after closing.
std::size_t Endpoint::connection_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->conns.size();
}

}  // namespace bv::session::quic
