#pragma once
// A bare GnuTLS session for a QUIC connection: the same device settings as
// the TLS layer (priorities, credentials, certificate verifier, ALPN, server
// name), but no record transport: the QUIC stack moves handshake bytes
// through the session's QUIC hooks, which its owner installs.

#include <bv/base/bytes.hpp>
#include <bv/crypto/error.hpp>
#include <bv/crypto/tls.hpp>

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::crypto {

class QuicTlsSession {
public:
    // A session of the role of `config`; a client names device_server_name().
    // TLS 1.3 middlebox compatibility is off, as QUIC requires.
    static Result<QuicTlsSession> create(const TlsConfig& config);

    QuicTlsSession(QuicTlsSession&&) noexcept;
    QuicTlsSession& operator=(QuicTlsSession&&) noexcept;
    ~QuicTlsSession();

    gnutls_session_t native() const;
    // The pointer the QUIC hooks find through owner_of(); the session's own
    // user pointer is taken by the certificate check.
    void set_owner(void* owner);
    static void* owner_of(gnutls_session_t session);

    // What the certificate verifier refused, when it refused the peer.
    std::optional<std::string> verifier_refusal() const;
    std::optional<Bytes> alpn_protocol() const;
    // The certificates the peer presented, end-entity first (DER).
    std::vector<Bytes> peer_certificates() const;
    // TLS 1.3 exporter; only meaningful once the handshake has completed.
    Result<void> export_keying_material(std::string_view label, ByteView context,
                                        std::span<std::uint8_t> out) const;

private:
    struct State;
    explicit QuicTlsSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace bv::crypto
