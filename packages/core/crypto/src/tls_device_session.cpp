/*
 * Prepares a fresh GnuTLS session for a device connection and later judges the peer's certificates
 * for it. The settings go in before the handshake, and any GnuTLS error ends the setup at once.
 * During the handshake a verify callback hands the peer's list to the verifier and turns its
 * answer into GnuTLS's 0 or -1.
 */
#include "tls_device_session.hpp"

#include <vector>

namespace bv::crypto::detail {

Result<void> apply_device_settings(gnutls_session_t s, const TlsConfig& config, gnutls_priority_t priority) {
    if (int rc = gnutls_priority_set(s, priority); rc < 0) return std::unexpected(tls_error(rc));
    if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, config.credentials->get()); rc < 0)
        return std::unexpected(tls_error(rc));
    if (config.role == TlsRole::Server) {
        // REQUIRE makes the handshake fail when the client sends no certificate; by default a
        // server does not ask for one.
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    } else {
        auto name = device_server_name();
        if (int rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size()); rc < 0)
            return std::unexpected(tls_error(rc));
    }
    // Not mandatory: without a common protocol the handshake completes with
    // none, and the transport refuses the connection as Missing.
    return offer_alpn(s, config.alpn);
}

Result<void> offer_alpn(gnutls_session_t s, const std::vector<std::string>& alpn) {
    if (alpn.empty()) return {};
    std::vector<gnutls_datum_t> protocols;
    // The entries only point into the strings of `alpn`; GnuTLS copies the names during the call
    // below.
    for (const auto& p : alpn)
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                             static_cast<unsigned>(p.size())});
    if (int rc = gnutls_alpn_set_protocols(s, protocols.data(), static_cast<unsigned>(protocols.size()), 0); rc < 0)
        return std::unexpected(tls_error(rc));
    return {};
}

int check_peer_certificates(gnutls_session_t session, const DeviceCertVerifier& verifier,
                            std::optional<std::string>& refusal) {
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
    std::vector<ByteView> chain;
    // The list is null when the peer sent nothing. The chain then stays empty and the verifier
    // decides.
    for (unsigned i = 0; list && i < count; ++i) chain.emplace_back(list[i].data, list[i].size);
    auto checked = verifier.check(chain);
    if (checked) return 0;
    refusal = checked.error().tls_text();
    return -1;
}

}  // namespace bv::crypto::detail
