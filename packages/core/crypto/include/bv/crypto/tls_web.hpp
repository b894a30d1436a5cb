#pragma once
// The TLS settings of the two ends of an ordinary HTTPS connection, on the
// same GnuTLS layer as the device connections: a client of a registration
// server (its real host name as server name, no client certificate, the
// server's RSA, ECDSA or Ed25519 certificate checked by a pin or by a CA
// store with the host name) and the server side of such a connection.
// Also the small certificate maker that test servers use for their keys.

#include <bv/crypto/tls.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bv::crypto {

// The fingerprint of the most recently accepted server certificate, shared
// between a connection's verifier and whoever reads it afterwards.
class SeenCell {
public:
    std::optional<Digest> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(const Digest& fingerprint) {
        std::lock_guard lock(mutex_);
        value_ = fingerprint;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Digest> value_;
};

inline constexpr std::string_view pin_mismatch_text = "the register server's certificate is not the pinned one";

// Trust by the SHA-256 fingerprint of the end-entity certificate's DER:
// with no pin any certificate is accepted (trust on first use). An accepted
// fingerprint goes into `seen`; a refused one leaves it as it was.
struct PinVerifier {
    std::optional<Digest> pin;
    std::shared_ptr<SeenCell> seen;
    SharedProvider provider;

    // Only the first certificate is looked at; failures are Tls errors with
    // pin_mismatch_text.
    Result<void> check(std::span<const ByteView> certificates) const;
    std::string debug() const;
};

// Certificate authorities of a CA-checked connection: the system's store, or
// exactly the given DER certificates.
struct CaStore {
    std::vector<Bytes> certificates;
    static CaStore system() { return {}; }
    bool is_system() const { return certificates.empty(); }
};

using WebTrust = std::variant<std::shared_ptr<const PinVerifier>, CaStore>;

// What TlsSession does differently for an ordinary HTTPS end.
struct WebSettings {
    // Client: the host as the user named it. A DNS name is sent as server
    // name; an IP address text is sent as none. A CA-checked client checks
    // the certificate against this name (or address).
    std::string server_name;
    // Client: the pin check; absent, the CA store in the credentials and
    // the name decide.
    std::shared_ptr<const PinVerifier> pin;
    // Server: TLS 1.3 session tickets may be sent, each only when the owner
    // asks for it (TlsSession::send_tickets), as some web servers do ahead of
    // their replies. No session is ever resumed from one.
    bool tickets = false;
};

// TLS 1.3 with the device provider's suites and groups, and the signature
// schemes of public web certificates (ECDSA, RSA-PSS, RSA, Ed25519).
SharedProvider web_tls_provider();

// A client of an ordinary server, TLS 1.3 only, offering `alpn`.
Result<TlsConfig> web_client_tls_config(std::string server_name, const WebTrust& trust,
                                        std::vector<std::string> alpn);
// The server side: `chain` (end-entity first, DER) with its key, no client
// certificate asked for, accepting one of `alpn` when the client offers it.
Result<TlsConfig> web_server_tls_config(std::span<const Bytes> chain, const X509PrivateKey& key,
                                        std::vector<std::string> alpn);

// ---------------------------------------------------------------------------
// Making certificates (test servers and their authorities).

enum class KeyKind { EcdsaP256, Rsa2048, Ed25519 };

Result<X509PrivateKey> generate_private_key(KeyKind kind);

struct CertificateRequest {
    std::string common_name;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;  // text form, IPv4 or IPv6
    bool authority = false;                 // may sign other certificates
    std::uint64_t not_before = 0;           // unix seconds
    std::uint64_t not_after = 0;
    std::uint64_t serial = 1;
};

// The DER certificate of `subject`'s public key, signed by `issuer_key`
// under `issuer` (self-signed when `issuer` is null).
Result<Bytes> issue_certificate(const CertificateRequest& request, const X509PrivateKey& subject,
                                const X509Certificate* issuer, const X509PrivateKey& issuer_key);

}  // namespace bv::crypto
