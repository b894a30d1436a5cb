#pragma once
// What every GnuTLS session of a direct connection shares, over TCP and
// QUIC alike: its device settings and the peer-certificate check.

#include <bv/crypto/tls.hpp>

#include <optional>
#include <string>

namespace bv::crypto::detail {

// Priorities, credentials, the client-certificate demand (server) or the
// device server name (client) and the session ALPN, on a fresh session.
Result<void> apply_device_settings(gnutls_session_t session, const TlsConfig& config, gnutls_priority_t priority);

// The verifier's answer on the peer's certificates for a verify callback:
// 0 accepts; otherwise the refusal text is kept in `refusal`, because GnuTLS
// reports every callback refusal with one generic text.
int check_peer_certificates(gnutls_session_t session, const DeviceCertVerifier& verifier,
                            std::optional<std::string>& refusal);

}  // namespace bv::crypto::detail
