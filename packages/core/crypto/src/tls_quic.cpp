// The GnuTLS session under a QUIC connection.
#include <bv/crypto/tls_quic.hpp>

#include "tls_device_session.hpp"

namespace bv::crypto {

namespace {
// QUIC carries no ChangeCipherSpec and no legacy session id.
constexpr std::string_view quic_priority_suffix = ":%DISABLE_TLS13_COMPAT_MODE";
}  // namespace

// Lives on the heap behind a unique_ptr, so its address stays the same when the QuicTlsSession
// moves. The session's user pointer relies on that address.
struct QuicTlsSession::State {
    gnutls_session_t session = nullptr;
    SharedProvider provider;
    SharedVerifier verifier;
    std::shared_ptr<const CertificateCredentials> credentials;
    std::optional<PriorityCache> priority;
    std::optional<std::string> verifier_refusal;
    // Only stored and handed back through owner_of(); the State does not free it.
    void* owner = nullptr;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Runs before the members are destroyed, so the session ends while the credentials it points
    // to still exist. GnuTLS does not copy credentials into a session.
    ~State() {
        if (session) gnutls_deinit(session);
    }

    // GnuTLS calls this as a plain function, so the State is found through the session's user
    // pointer. That slot is therefore taken, and the connection's own pointer goes through `owner`
    // instead.
    static int verify_peer(gnutls_session_t session) {
        auto* self = static_cast<State*>(gnutls_session_get_ptr(session));
        return detail::check_peer_certificates(session, *self->verifier, self->verifier_refusal);
    }
};

QuicTlsSession::QuicTlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moves only the pointer to the State. A moved-from object has none, and its accessors must not be
// called.
QuicTlsSession::QuicTlsSession(QuicTlsSession&&) noexcept = default;
QuicTlsSession& QuicTlsSession::operator=(QuicTlsSession&&) noexcept = default;
QuicTlsSession::~QuicTlsSession() = default;

Result<QuicTlsSession> QuicTlsSession::create(const TlsConfig& config) {
    if (!config.provider || !config.verifier || !config.credentials)
        return std::unexpected(HandshakeError::tls("incomplete TLS settings"));
    auto state = std::make_unique<State>();
    state->provider = config.provider;
    state->verifier = config.verifier;
    state->credentials = config.credentials;
    // The suffix starts with a colon because the provider's string is expected to end without one.
    auto priority = PriorityCache::create(config.provider->priorities() + std::string(quic_priority_suffix));
    if (!priority) return std::unexpected(priority.error());
    state->priority.emplace(std::move(*priority));

    const bool server = config.role == TlsRole::Server;
    // No tickets and no early data: every connection is a full handshake.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS |
                     GNUTLS_NO_END_OF_EARLY_DATA;
    if (int rc = gnutls_init(&state->session, flags); rc < 0) {
        // Keeps the State's destructor from calling gnutls_deinit on a session that was never set
        // up.
        state->session = nullptr;
        return std::unexpected(tls_error(rc));
    }
    gnutls_session_t s = state->session;
    // On failure the State goes out of scope and takes the session with it.
    if (auto applied = detail::apply_device_settings(s, config, state->priority->get()); !applied)
        return std::unexpected(applied.error());
    gnutls_session_set_verify_function(s, &State::verify_peer);
    // Zero turns off GnuTLS's own handshake timeout.
    gnutls_handshake_set_timeout(s, 0);
    // Must happen before the handshake starts, because verify_peer dereferences this pointer
    // without a check.
    gnutls_session_set_ptr(s, state.get());
    return QuicTlsSession(std::move(state));
}

gnutls_session_t QuicTlsSession::native() const { return state_->session; }
void QuicTlsSession::set_owner(void* owner) { state_->owner = owner; }
void* QuicTlsSession::owner_of(gnutls_session_t session) {
    auto* state = static_cast<State*>(gnutls_session_get_ptr(session));
    // Null both when the session has no State and when set_owner() has not been called yet.
    return state ? state->owner : nullptr;
}

std::optional<std::string> QuicTlsSession::verifier_refusal() const { return state_->verifier_refusal; }

std::optional<Bytes> QuicTlsSession::alpn_protocol() const {
    gnutls_datum_t d{};
    // A negative result means that no protocol was agreed, which the caller sees as nullopt and
    // not as an error.
    if (gnutls_alpn_get_selected_protocol(state_->session, &d) < 0 || d.data == nullptr) return std::nullopt;
    return Bytes(d.data, d.data + d.size);
}

std::vector<Bytes> QuicTlsSession::peer_certificates() const {
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(state_->session, &count);
    std::vector<Bytes> out;
    // Copies the bytes, since the list belongs to the session and would not outlive it.
    for (unsigned i = 0; list && i < count; ++i) out.emplace_back(list[i].data, list[i].data + list[i].size);
    return out;
}

Result<void> QuicTlsSession::export_keying_material(std::string_view label, ByteView context,
                                                    std::span<std::uint8_t> out) const {
    // Fills the whole of `out`; its size is the requested length. Both ends get the same bytes
    // only with the same label, context and length.
    int rc = gnutls_prf_rfc5705(state_->session, label.size(), label.data(), context.size(),
                                reinterpret_cast<const char*>(context.data()), out.size(),
                                reinterpret_cast<char*>(out.data()));
    if (rc < 0) return std::unexpected(tls_error(rc));
    return {};
}

}  // namespace bv::crypto
