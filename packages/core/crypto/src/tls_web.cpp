// Settings of ordinary HTTPS ends, their certificate checks, and the
// certificate maker of test servers.

#include <bv/crypto/tls_web.hpp>

#include "tls_device_session.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace bv::crypto {
namespace {

// As the device provider, plus the schemes public certificates are signed
// with. PKCS#1 RSA serves only certificate chains: TLS 1.3 never uses it
// for the handshake signature.
constexpr std::string_view web_priorities =
    "NONE:+VERS-TLS1.3:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+SIGN-EDDSA-ED25519:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP384R1-SHA384:"
    "+SIGN-ECDSA-SECP521R1-SHA512:+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-SHA256:+SIGN-RSA-PSS-SHA384:+SIGN-RSA-PSS-SHA512:"
    "+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:+CTYPE-X509:+COMP-NULL:";
// Comes last in the priority string, so it ends without a colon. It adds SECP384R1 to the groups
// of the device provider.
constexpr std::string_view web_groups = "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
constexpr std::string_view hybrid_group = "+GROUP-X25519-MLKEM768:";

// Borrows the bytes, which must outlive the result. The const_cast is there because gnutls_datum_t
// has no const form.
gnutls_datum_t datum(ByteView bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::string hex_or_none(const std::optional<Digest>& d) {
    return d ? "Some(" + base::to_hex(*d) + ")" : "None";
}

bool is_ip_text(const std::string& text) {
    // Sixteen bytes hold either family; the parsed address itself is thrown away.
    std::array<unsigned char, 16> raw{};
    return inet_pton(AF_INET, text.c_str(), raw.data()) == 1 || inet_pton(AF_INET6, text.c_str(), raw.data()) == 1;
}

// Makes credentials that carry only trust anchors, with no certificate or key of the client's own.
Result<std::shared_ptr<const CertificateCredentials>> trusting(const CaStore& store) {
    auto credentials = CertificateCredentials::create();
    if (!credentials) return std::unexpected(credentials.error());
    if (store.is_system()) {
        // Returns the number of certificates loaded, so a positive result is no error; the same
        // holds for the call in the loop below.
        if (int rc = gnutls_certificate_set_x509_system_trust(credentials->get()); rc < 0)
            return std::unexpected(tls_error(rc));
    } else {
        for (const Bytes& der : store.certificates) {
            gnutls_datum_t d = datum(der);
            if (int rc = gnutls_certificate_set_x509_trust_mem(credentials->get(), &d, GNUTLS_X509_FMT_DER); rc < 0)
                return std::unexpected(tls_error(rc));
        }
    }
    return std::make_shared<const CertificateCredentials>(std::move(*credentials));
}

}  // namespace

// Looks only at the first certificate and ignores the rest of the chain. An empty list is refused
// even without a pin. Without a pin, any certificate passes and its digest is reported through
// `seen`.
Result<void> PinVerifier::check(std::span<const ByteView> certificates) const {
    if (certificates.empty()) return std::unexpected(HandshakeError::tls(std::string(pin_mismatch_text)));
    const Digest fingerprint = key_digest(certificates.front());
    if (pin && !base::equal_ct(*pin, fingerprint))
        return std::unexpected(HandshakeError::tls(std::string(pin_mismatch_text)));
    // Reached only after the pin has matched or when there is none, so a refused certificate
    // leaves `seen` as it was.
    if (seen) seen->set(fingerprint);
    return {};
}

std::string PinVerifier::debug() const {
    return "PinVerifier { pin: " + hex_or_none(pin) + ", seen: " + (seen ? hex_or_none(seen->get()) : "None") +
           ", provider: " + (provider ? provider->debug() : "None") + " }";
}

SharedProvider web_tls_provider() {
    // Same order of attempts as in tls_provider(): the hybrid group when the library knows it,
    // then the shorter string if that is missing or refused.
    if (gnutls_group_get_id("X25519-MLKEM768") != GNUTLS_GROUP_INVALID) {
        auto hybrid = TlsProvider::from_priorities(std::string(web_priorities) + std::string(hybrid_group) +
                                                   std::string(web_groups));
        if (hybrid) return *hybrid;
    }
    auto provider = TlsProvider::from_priorities(std::string(web_priorities) + std::string(web_groups));
    // A fixed string of keywords every supported library version knows.
    if (!provider) std::abort();
    return *provider;
}

// Trust takes one of two forms. With a pin, the PinVerifier decides alone and no CA is loaded;
// with a CA store, the library checks chain and name. `settings->pin` records which one applies,
// and the session functions below branch on it.
Result<TlsConfig> web_client_tls_config(std::string server_name, const WebTrust& trust,
                                        std::vector<std::string> alpn) {
    auto settings = std::make_shared<WebSettings>();
    settings->server_name = std::move(server_name);
    Result<std::shared_ptr<const CertificateCredentials>> credentials;
    if (const auto* pin = std::get_if<std::shared_ptr<const PinVerifier>>(&trust)) {
        // The variant can hold a null pointer, which is refused here because later code
        // dereferences the pin.
        if (!*pin) return std::unexpected(HandshakeError::tls("no certificate verifier"));
        settings->pin = *pin;
        // Empty on purpose: no CA is consulted for a pin, but apply_web_settings still needs a
        // credentials object to set.
        auto empty = CertificateCredentials::create();
        if (!empty) return std::unexpected(empty.error());
        credentials = std::make_shared<const CertificateCredentials>(std::move(*empty));
    } else {
        credentials = trusting(std::get<CaStore>(trust));
    }
    if (!credentials) return std::unexpected(credentials.error());
    TlsConfig config;
    config.role = TlsRole::Client;
    // A provider that comes with the pin wins over the default. This reads `settings`, so it has
    // to stay above the line that moves it into the config.
    config.provider = settings->pin && settings->pin->provider ? settings->pin->provider : web_tls_provider();
    config.credentials = std::move(*credentials);
    config.alpn = std::move(alpn);
    config.web = std::move(settings);
    return config;
}

// The chain goes leaf first, as GnuTLS expects the key to belong to the first certificate. One
// certificate that does not parse fails the whole call.
Result<TlsConfig> web_server_tls_config(std::span<const Bytes> chain, const X509PrivateKey& key,
                                        std::vector<std::string> alpn) {
    std::vector<X509Certificate> certificates;
    for (const Bytes& der : chain) {
        auto crt = X509Certificate::from_der(der);
        if (!crt) return std::unexpected(crt.error());
        certificates.push_back(std::move(*crt));
    }
    auto credentials = CertificateCredentials::create();
    if (!credentials) return std::unexpected(credentials.error());
    if (auto set = credentials->set_key(certificates, key); !set) return std::unexpected(set.error());
    TlsConfig config;
    config.role = TlsRole::Server;
    config.provider = web_tls_provider();
    config.credentials = std::make_shared<const CertificateCredentials>(std::move(*credentials));
    config.alpn = std::move(alpn);
    // Holds no name and no pin, but must not be null: apply_web_settings dereferences `config.web`
    // for servers too.
    config.web = std::make_shared<const WebSettings>();
    return config;
}

Result<X509PrivateKey> generate_private_key(KeyKind kind) {
    gnutls_x509_privkey_t raw = nullptr;
    if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return std::unexpected(tls_error(rc));
    // `key` takes over the handle at once, so the error returns below release it. `raw` stays
    // usable for as long as `key` lives.
    X509PrivateKey key = X509PrivateKey::adopt(raw);
    int rc = 0;
    switch (kind) {
    case KeyKind::EcdsaP256:
        // For curves the size argument carries the curve itself, encoded by GNUTLS_CURVE_TO_BITS.
        // RSA below takes a plain number of bits.
        rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        break;
    case KeyKind::Rsa2048:
        rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_RSA, 2048, 0);
        break;
    case KeyKind::Ed25519:
        rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519),
                                          0);
        break;
    }
    if (rc < 0) return std::unexpected(tls_error(rc));
    return key;
}

// Fills in a certificate for `subject`, signs it with `issuer_key` and returns it as DER. A null
// `issuer` makes it self-issued; `issuer_key` must then be the subject's own key for the signature
// to verify.
Result<Bytes> issue_certificate(const CertificateRequest& request, const X509PrivateKey& subject,
                                const X509Certificate* issuer, const X509PrivateKey& issuer_key) {
    gnutls_x509_crt_t raw = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return std::unexpected(tls_error(rc));
    X509Certificate crt = X509Certificate::adopt(raw);
    std::array<unsigned char, 8> serial{};
    // Writes the number with its highest byte first. For 0x0102, i = 6 shifts by 8 and gives 01, i
    // = 7 shifts by 0 and keeps the low byte 02, and the six bytes before them are 0.
    for (int i = 0; i < 8; ++i) serial[std::size_t(i)] = static_cast<unsigned char>(request.serial >> (56 - 8 * i));
    auto step = [](int rc) -> Result<void> {
        if (rc < 0) return std::unexpected(tls_error(rc));
        return {};
    };
    // From here each step runs only while `ok` holds, so the first error is kept and returned
    // after the last step. Version 3 is needed for the extensions set below.
    Result<void> ok = step(gnutls_x509_crt_set_version(raw, 3));
    if (ok) ok = step(gnutls_x509_crt_set_key(raw, subject.get()));
    // A leading zero byte keeps the serial positive whatever its top bit.
    std::array<unsigned char, 9> positive{};
    std::copy(serial.begin(), serial.end(), positive.begin() + 1);
    if (ok) ok = step(gnutls_x509_crt_set_serial(raw, positive.data(), positive.size()));
    if (ok) ok = step(gnutls_x509_crt_set_activation_time(raw, static_cast<time_t>(request.not_before)));
    if (ok) ok = step(gnutls_x509_crt_set_expiration_time(raw, static_cast<time_t>(request.not_after)));
    if (ok)
        ok = step(gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, request.common_name.data(),
                                                static_cast<unsigned>(request.common_name.size())));
    // FSAN_APPEND adds each name to those already there; without it a later name would replace the
    // earlier ones.
    for (const auto& name : request.dns_names)
        if (ok)
            ok = step(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_DNSNAME, name.data(),
                                                           static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND));
    // The extension holds an address as raw bytes, 4 or 16 of them, and not as text. Text that is
    // neither family returns at once, even if an earlier step has already failed with another
    // error.
    for (const auto& text : request.ip_addresses) {
        std::array<unsigned char, 16> ip{};
        unsigned size = 0;
        if (inet_pton(AF_INET, text.c_str(), ip.data()) == 1)
            size = 4;
        else if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1)
            size = 16;
        else
            return std::unexpected(HandshakeError::tls("not an IP address: " + text));
        if (ok) ok = step(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_IPADDRESS, ip.data(), size,
                                                                GNUTLS_FSAN_APPEND));
    }
    // The -1 leaves out the path length, so an authority's certificate sets no limit on the chain
    // below it.
    if (ok) ok = step(gnutls_x509_crt_set_basic_constraints(raw, request.authority ? 1 : 0, -1));
    // An authority may sign certificates and revocation lists. Any other certificate gets only the
    // usages of a server key.
    if (ok)
        ok = step(gnutls_x509_crt_set_key_usage(
            raw, request.authority ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN | GNUTLS_KEY_DIGITAL_SIGNATURE
                                   : GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT));
    // Marks the certificate as one for TLS servers, which clients commonly require. An authority
    // gets no such purpose.
    if (ok && !request.authority) ok = step(gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_SERVER, 0));
    // Signing comes last because the signature covers every field set above. With no issuer, the
    // certificate is its own issuer and its subject name is used.
    if (ok) {
        // Signing copies the issuer's name into the certificate.
        ok = step(gnutls_x509_crt_sign2(raw, issuer ? issuer->get() : raw, issuer_key.get(), GNUTLS_DIG_SHA256, 0));
    }
    if (!ok) return std::unexpected(ok.error());
    gnutls_datum_t out{};
    if (int rc = gnutls_x509_crt_export2(raw, GNUTLS_X509_FMT_DER, &out); rc < 0)
        return std::unexpected(tls_error(rc));
    // GnuTLS allocated the buffer, so it is copied out and then released with gnutls_free.
    Bytes der(out.data, out.data + out.size);
    gnutls_free(out.data);
    return der;
}

namespace detail {

// Unlike the device settings, this asks no certificate of a client. `config.web` must be set for
// either role.
Result<void> apply_web_settings(gnutls_session_t s, const TlsConfig& config, gnutls_priority_t priority) {
    if (int rc = gnutls_priority_set(s, priority); rc < 0) return std::unexpected(tls_error(rc));
    if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, config.credentials->get()); rc < 0)
        return std::unexpected(tls_error(rc));
    // GnuTLS keeps the pointer to the server name that it gets for the name check and does not
    // copy the text, so these settings must outlive the session.
    const WebSettings& web = *config.web;
    if (config.role == TlsRole::Client) {
        // Server names are DNS names only: an address is sent as none.
        if (!web.server_name.empty() && !is_ip_text(web.server_name)) {
            if (int rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, web.server_name.data(), web.server_name.size());
                rc < 0)
                return std::unexpected(tls_error(rc));
        }
        // The library checks chain and name (or address) against the CA store.
        if (!web.pin) gnutls_session_set_verify_cert(s, web.server_name.c_str(), 0);
    }
    return offer_alpn(s, config.alpn);
}

int check_web_certificates(gnutls_session_t session, const WebSettings& web, std::optional<std::string>& refusal) {
    if (!web.pin) return 0;
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
    std::vector<ByteView> chain;
    // A null list leaves the chain empty, and PinVerifier::check refuses that.
    for (unsigned i = 0; list && i < count; ++i) chain.emplace_back(list[i].data, list[i].size);
    auto checked = web.pin->check(chain);
    if (checked) return 0;
    // Set only on a refusal; an accepted peer leaves `refusal` untouched.
    refusal = checked.error().tls_text();
    return -1;
}

std::string verification_status_text(gnutls_session_t session) {
    // A set of bits, one for each reason, so the text can name several at once. It has a meaning
    // only after the check requested with gnutls_session_set_verify_cert has run.
    const unsigned status = gnutls_session_get_verify_cert_status(session);
    gnutls_datum_t out{};
    // If the reasons cannot be printed, the library's general text for a failed verification is
    // returned instead.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0)
        return gnutls_strerror(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR);
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

}  // namespace detail
}  // namespace bv::crypto
