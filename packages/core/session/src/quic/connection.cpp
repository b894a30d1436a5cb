// The connection core under the endpoint's lock, ngtcp2's callbacks into it,
// and the connection handles.

#include "connection.hpp"

#include "endpoint_core.hpp"
#include "tls_glue.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace bv::session::quic {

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

ConnOwner::~ConnOwner() {
    std::lock_guard lock(core->ep->mutex);
    if (!core->alive()) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    core->close_with(ccerr, CloseReason{CloseReason::Kind::Application, false, 0, {}});
}

namespace {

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
    c->ep->wake_later(*s);
    return 0;
}

int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data, void*) {
    ConnCore* c = core_of(user_data);
    if (StreamCore* s = stream_of(c, id)) {
        s->on_acked(offset + len);
        c->ep->wake_later(*s);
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

}  // namespace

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

namespace {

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
        ep->flush_later(*this);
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
    // Packets are as large as the path has been shown to carry; each one is
    // given room for the largest, since ngtcp2 only sends a probe for a
    // larger path size into a buffer that can hold it.
    const std::size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    const std::size_t room = std::max(mtu, ngtcp2_conn_get_max_tx_udp_payload_size(conn));
    const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / mtu, 1,
                                                            UdpBatchSender::max_segments);
    if (ep->send_buffer.size() < max_packets * room) ep->send_buffer.resize(max_packets * room);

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
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, pos, room, &accepted, flags, stream_id,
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
}  // namespace detail

using detail::ConnCore;
using detail::ConnOwner;
using detail::StreamCore;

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

}  // namespace bv::session::quic
