// GnuTLS handles and the hand-driven TLS connection.
//
// The session's transport is two memory buffers: GnuTLS pulls received bytes
// from `in` and pushes records to `out`. The pull function reports EAGAIN
// when `in` runs dry, so every library call returns instead of blocking and
// the owner of the socket decides when more bytes come.

#include <bv/crypto/tls.hpp>
#include <bv/crypto/tls_web.hpp>

#include "tls_device_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace bv::crypto {
namespace {

gnutls_datum_t datum(ByteView bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// A peer may send any alert number (0..255), and GnuTLS hands it over in its
// enumeration as it came. The enumeration's range ends at 127, so the number
// is taken out as an integer at once and only cast back when it fits.
constexpr int alert_enum_limit = 127;
static_assert(GNUTLS_A_NO_APPLICATION_PROTOCOL <= alert_enum_limit);

int received_alert_number(gnutls_session_t session) { return static_cast<int>(gnutls_alert_get(session)); }

// GnuTLS's name of an alert number, none for numbers it does not know.
const char* alert_name(int alert) {
    if (alert < 0 || alert > alert_enum_limit) return nullptr;
    return gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
}

}  // namespace

HandshakeError tls_error(int gnutls_code) { return HandshakeError::tls(gnutls_strerror(gnutls_code)); }

Result<X509Certificate> X509Certificate::from_der(ByteView der) {
    gnutls_x509_crt_t raw = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return std::unexpected(tls_error(rc));
    X509Certificate crt;
    crt.handle_.reset(raw);
    gnutls_datum_t d = datum(der);
    if (int rc = gnutls_x509_crt_import(raw, &d, GNUTLS_X509_FMT_DER); rc < 0)
        return std::unexpected(tls_error(rc));
    return crt;
}

Result<X509PrivateKey> X509PrivateKey::from_ed25519(const DeviceIdentity& key) {
    gnutls_x509_privkey_t raw = nullptr;
    if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return std::unexpected(tls_error(rc));
    X509PrivateKey out;
    out.handle_.reset(raw);
    gnutls_datum_t x = datum(key.public_key());
    gnutls_datum_t k = datum(key.seed());
    if (int rc = gnutls_x509_privkey_import_ecc_raw(raw, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rc < 0)
        return std::unexpected(tls_error(rc));
    return out;
}

Result<CertificateCredentials> CertificateCredentials::create() {
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) return std::unexpected(tls_error(rc));
    CertificateCredentials out;
    out.handle_.reset(raw);
    return out;
}

Result<void> CertificateCredentials::set_key(std::span<const X509Certificate> chain, const X509PrivateKey& key) {
    std::vector<gnutls_x509_crt_t> list;
    for (const auto& crt : chain) list.push_back(crt.get());
    // The library copies the certificates and the key.
    if (int rc = gnutls_certificate_set_x509_key(handle_.get(), list.data(), static_cast<int>(list.size()),
                                                 key.get());
        rc < 0)
        return std::unexpected(tls_error(rc));
    return {};
}

Result<PriorityCache> PriorityCache::create(const std::string& priorities) {
    gnutls_priority_t raw = nullptr;
    const char* error_at = nullptr;
    if (int rc = gnutls_priority_init2(&raw, priorities.c_str(), &error_at, 0); rc < 0) {
        std::string text = gnutls_strerror(rc);
        if (error_at) text += std::string(" at \"") + error_at + "\"";
        return std::unexpected(HandshakeError::tls(std::move(text)));
    }
    PriorityCache out;
    out.handle_.reset(raw);
    return out;
}

// ---------------------------------------------------------------------------

struct TlsSession::State {
    gnutls_session_t session = nullptr;
    // Kept alive for as long as the session refers to them.
    SharedProvider provider;
    SharedVerifier verifier;
    std::shared_ptr<const CertificateCredentials> credentials;
    std::shared_ptr<const WebSettings> web;

    Bytes in;
    std::size_t in_pos = 0;
    // Received bytes lent for one process step, read after `in`; what the
    // library leaves of them is copied into `in` afterwards.
    ByteView lent;
    Bytes out;
    Bytes plaintext;

    bool client = false;
    bool handshake_done = false;
    bool peer_closed = false;
    bool close_sent = false;
    std::optional<HandshakeError> failure;
    // What our verifier refused; the library itself only reports its
    // generic certificate error.
    std::optional<std::string> verifier_refusal;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The key that seals our session tickets, when we send any.
    gnutls_datum_t ticket_key{};

    ~State() {
        if (session) gnutls_deinit(session);
        if (ticket_key.data) {
            gnutls_memset(ticket_key.data, 0, ticket_key.size);
            gnutls_free(ticket_key.data);
        }
    }

    // The consumed front is dropped only once it is large: a read rarely
    // ends on a record boundary, and moving the partial record after every
    // read would copy nearly every byte once more.
    void compact_input() {
        constexpr std::size_t compact_at = 65536;
        if (in_pos == in.size()) {
            in.clear();
            in_pos = 0;
        } else if (in_pos >= compact_at) {
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in_pos));
            in_pos = 0;
        }
    }

    // Records the first fatal error and queues the alert that tells the peer
    // why: GnuTLS does not send one by itself when a call fails.
    HandshakeError fail(int rc) {
        if (verifier_refusal) {
            failure = HandshakeError::tls(*verifier_refusal);
        } else if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            failure = HandshakeError::tls(detail::verification_status_text(session));
        } else if (client && !handshake_done &&
                   (rc == GNUTLS_E_UNSUPPORTED_VERSION_PACKET ||
                    (rc == GNUTLS_E_FATAL_ALERT_RECEIVED &&
                     received_alert_number(session) == GNUTLS_A_PROTOCOL_VERSION))) {
            // A server that knows only older versions answers our TLS 1.3
            // hello with either; the library's words name neither case.
            failure = HandshakeError::tls(std::string(no_tls13_text));
        } else if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
            const int alert = received_alert_number(session);
            const char* name = alert_name(alert);
            failure = HandshakeError::tls(std::string(gnutls_strerror(rc)) + " (" +
                                          (name ? std::string(name) : "alert " + std::to_string(alert)) + ")");
        } else {
            failure = tls_error(rc);
        }
        gnutls_alert_send_appropriate(session, rc);
        return *failure;
    }

    Result<void> step_handshake() {
        for (;;) {
            int rc = gnutls_handshake(session);
            if (rc == GNUTLS_E_SUCCESS) {
                handshake_done = true;
                return {};
            }
            if (rc == GNUTLS_E_AGAIN) return {};
            if (rc == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
            return std::unexpected(fail(rc));
        }
    }

    // Bytes received and not yet handed to the library.
    std::size_t unread_input() const { return in.size() - in_pos + lent.size(); }

    // Decrypted data is taken from the library's own record buffer and
    // appended once to `sink`: no zero-filled staging space per record.
    //
    // The library also answers "again" after it has handled a post-handshake
    // message (a TLS 1.3 session ticket, a key update), although more
    // records may wait in bytes it was given or in its own buffer. Reading
    // stops only once it has nothing left to work on: an owner that then
    // waits on the socket never waits for bytes it already has.
    Result<void> read_records(Bytes& sink) {
        while (!peer_closed) {
            const std::size_t unread_before = unread_input();
            gnutls_packet_t packet = nullptr;
            ssize_t rc = gnutls_record_recv_packet(session, &packet);
            if (packet) {
                gnutls_datum_t data{};
                gnutls_packet_get(packet, &data, nullptr);
                sink.insert(sink.end(), data.data, data.data + data.size);
                gnutls_packet_deinit(packet);
            }
            if (rc > 0) continue;
            if (rc == 0) {
                peer_closed = true;
            } else if (rc == GNUTLS_E_AGAIN) {
                const bool held = gnutls_record_check_pending(session) > 0;
                // Without progress the library waits for the rest of a
                // record: only the socket can bring it.
                const bool progressed = unread_input() < unread_before;
                if (!held && !progressed) break;
            } else if (rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(rc))) {
                continue;  // a warning alert or a post-handshake message the library handled
            } else {
                return std::unexpected(fail(static_cast<int>(rc)));
            }
        }
        return {};
    }

    static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
        auto* self = static_cast<State*>(ptr);
        std::size_t available = self->in.size() - self->in_pos;
        if (available > 0) {
            std::size_t n = std::min(available, size);
            std::memcpy(data, self->in.data() + self->in_pos, n);
            self->in_pos += n;
            return static_cast<ssize_t>(n);
        }
        if (self->lent.empty()) {
            gnutls_transport_set_errno(self->session, EAGAIN);
            return -1;
        }
        std::size_t n = std::min(self->lent.size(), size);
        std::memcpy(data, self->lent.data(), n);
        self->lent = self->lent.subspan(n);
        return static_cast<ssize_t>(n);
    }

    static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
        auto* self = static_cast<State*>(ptr);
        auto* bytes = static_cast<const std::uint8_t*>(data);
        self->out.insert(self->out.end(), bytes, bytes + size);
        return static_cast<ssize_t>(size);
    }

    // Runs inside the handshake as soon as the peer's Certificate message
    // arrives; a non-zero answer aborts the handshake.
    static int verify_peer(gnutls_session_t session) {
        auto* self = static_cast<State*>(gnutls_session_get_ptr(session));
        if (self->web) return detail::check_web_certificates(session, *self->web, self->verifier_refusal);
        return detail::check_peer_certificates(session, *self->verifier, self->verifier_refusal);
    }
};

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

Result<TlsSession> TlsSession::create(const TlsConfig& config) {
    if (!config.provider || (!config.verifier && !config.web) || !config.credentials)
        return std::unexpected(HandshakeError::tls("incomplete TLS settings"));
    auto state = std::make_unique<State>();
    state->provider = config.provider;
    state->verifier = config.verifier;
    state->credentials = config.credentials;
    state->web = config.web;

    const bool server = config.role == TlsRole::Server;
    state->client = !server;
    // No tickets: every connection is a full handshake, none is ever resumed.
    // A web server that may send them still sends none by itself.
    const bool tickets = server && config.web && config.web->tickets;
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK |
                     (tickets ? GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_NO_TICKETS);
    if (int rc = gnutls_init(&state->session, flags); rc < 0) {
        state->session = nullptr;
        return std::unexpected(tls_error(rc));
    }
    gnutls_session_t s = state->session;
    if (tickets) {
        if (int rc = gnutls_session_ticket_key_generate(&state->ticket_key); rc < 0)
            return std::unexpected(tls_error(rc));
        if (int rc = gnutls_session_ticket_enable_server(s, &state->ticket_key); rc < 0)
            return std::unexpected(tls_error(rc));
    }
    auto applied = config.web ? detail::apply_web_settings(s, config, config.provider->priority())
                              : detail::apply_device_settings(s, config, config.provider->priority());
    if (!applied) return std::unexpected(applied.error());
    // A CA-checked web client keeps the library's own chain and name check,
    // which a verify function of ours would replace.
    const bool library_checks = config.web && config.role == TlsRole::Client && !config.web->pin;
    if (!library_checks) gnutls_session_set_verify_function(s, &State::verify_peer);
    // The owner of the socket enforces its own time limits.
    gnutls_handshake_set_timeout(s, 0);
    gnutls_session_set_ptr(s, state.get());
    gnutls_transport_set_ptr(s, state.get());
    gnutls_transport_set_pull_function(s, &State::pull);
    gnutls_transport_set_push_function(s, &State::push);
    return TlsSession(std::move(state));
}

void TlsSession::receive(ByteView bytes) {
    if (state_->failure) return;
    base::append(state_->in, bytes);
}

Result<void> TlsSession::process() { return process_into(state_->plaintext); }

Result<void> TlsSession::process_into(Bytes& out) {
    State& st = *state_;
    if (st.failure) return std::unexpected(*st.failure);
    if (&out != &st.plaintext) read_plaintext(out);
    Result<void> result;
    if (!st.handshake_done) result = st.step_handshake();
    if (result && st.handshake_done) result = st.read_records(out);
    st.compact_input();
    return result;
}

Result<void> TlsSession::process_received(ByteView received, Bytes& out) {
    State& st = *state_;
    if (st.failure) return std::unexpected(*st.failure);
    st.lent = received;
    auto result = process_into(out);
    if (!st.failure) base::append(st.in, st.lent);
    st.lent = {};
    return result;
}

bool TlsSession::is_handshaking() const { return !state_->handshake_done; }

std::size_t TlsSession::read_plaintext(Bytes& out) {
    std::size_t n = state_->plaintext.size();
    if (n == 0) return 0;
    base::append(out, state_->plaintext);
    state_->plaintext.clear();
    return n;
}

bool TlsSession::peer_closed() const { return state_->peer_closed; }

std::size_t TlsSession::write_plaintext(ByteView plaintext) {
    State& st = *state_;
    if (!st.handshake_done || st.failure || st.close_sent) return 0;
    std::size_t done = 0;
    while (done < plaintext.size()) {
        ssize_t rc = gnutls_record_send(st.session, plaintext.data() + done, plaintext.size() - done);
        if (rc > 0) {
            done += static_cast<std::size_t>(rc);
        } else if (rc == GNUTLS_E_INTERRUPTED) {
            continue;
        } else {
            if (gnutls_error_is_fatal(static_cast<int>(rc))) st.fail(static_cast<int>(rc));
            break;
        }
    }
    return done;
}

bool TlsSession::send_tickets(unsigned count) {
    State& st = *state_;
    if (!st.handshake_done || st.failure || st.close_sent || !st.ticket_key.data) return false;
    int rc;
    do {
        rc = gnutls_session_ticket_send(st.session, count, 0);
    } while (rc == GNUTLS_E_INTERRUPTED);
    return rc == GNUTLS_E_SUCCESS;
}

void TlsSession::send_close_notify() {
    State& st = *state_;
    if (!st.handshake_done || st.failure || st.close_sent) return;
    st.close_sent = true;
    int rc;
    do {
        rc = gnutls_bye(st.session, GNUTLS_SHUT_WR);
    } while (rc == GNUTLS_E_INTERRUPTED);
}

bool TlsSession::has_pending_records() const { return !state_->out.empty(); }

Bytes TlsSession::take_pending_records() {
    Bytes records = std::exchange(state_->out, Bytes{});
    // The next batch is usually alike: reserved at once, not regrown.
    state_->out.reserve(records.size());
    return records;
}

void TlsSession::swap_pending_records(Bytes& records) {
    records.clear();
    records.swap(state_->out);
}

std::optional<Bytes> TlsSession::alpn_protocol() const {
    gnutls_datum_t d{};
    if (gnutls_alpn_get_selected_protocol(state_->session, &d) < 0 || d.data == nullptr) return std::nullopt;
    return Bytes(d.data, d.data + d.size);
}

std::vector<Bytes> TlsSession::peer_certificates() const {
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(state_->session, &count);
    std::vector<Bytes> out;
    for (unsigned i = 0; list && i < count; ++i) out.emplace_back(list[i].data, list[i].data + list[i].size);
    return out;
}

Result<void> TlsSession::export_keying_material(std::string_view label, ByteView context,
                                                std::span<std::uint8_t> out) const {
    if (!state_->handshake_done || state_->failure)
        return std::unexpected(HandshakeError::tls("handshake not complete"));
    int rc = gnutls_prf_rfc5705(state_->session, label.size(), label.data(), context.size(),
                                reinterpret_cast<const char*>(context.data()), out.size(),
                                reinterpret_cast<char*>(out.data()));
    if (rc < 0) return std::unexpected(tls_error(rc));
    return {};
}

gnutls_session_t TlsSession::native() const { return state_->session; }

namespace {

Result<SharedTlsConnection> build_shared(const TlsConfig& config, TlsRole role) {
    if (config.role != role)
        return std::unexpected(HandshakeError::tls(role == TlsRole::Client ? "client settings expected"
                                                                           : "server settings expected"));
    auto session = TlsSession::create(config);
    if (!session) return std::unexpected(session.error());
    return std::make_shared<LockedTls>(std::move(*session));
}

}  // namespace

Result<SharedTlsConnection> build_client_tls(TlsConfig config) { return build_shared(config, TlsRole::Client); }
Result<SharedTlsConnection> build_server_tls(TlsConfig config) { return build_shared(config, TlsRole::Server); }

}  // namespace bv::crypto
