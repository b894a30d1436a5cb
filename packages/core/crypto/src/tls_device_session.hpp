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

// Offers `alpn` (preferred first), when it names any protocol.
Result<void> offer_alpn(gnutls_session_t session, const std::vector<std::string>& alpn);

// The same for an ordinary HTTPS end (tls_web.hpp): priorities and
// credentials; a client's server name (none for an IP address), and with a
// CA store the library's chain and name check; ALPN.
Result<void> apply_web_settings(gnutls_session_t session, const TlsConfig& config, gnutls_priority_t priority);

// The pin check of a web client for the verify callback (0 without a pin:
// the library's own check then decides).
int check_web_certificates(gnutls_session_t session, const WebSettings& web, std::optional<std::string>& refusal);

// Why the library's chain or name check refused the peer.
std::string verification_status_text(gnutls_session_t session);

}  // namespace bv::crypto::detail
