#pragma once
// The one TLS layer of the system: GnuTLS sessions driven by hand over memory
// buffers (no sockets inside), the device TLS settings of both ends, the
// device-certificate verifier, the session ALPN and the channel binding.

#include <bv/base/bytes.hpp>
#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/error.hpp>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bv::crypto {

// ---------------------------------------------------------------------------
// Owning wrappers of the GnuTLS handles. Each is move-only and frees its
// handle once; `get()` lends the raw handle to the library calls.

namespace detail {
template <auto free_handle>
struct FreeWith {
    template <typename Handle>
    void operator()(Handle handle) const {
        free_handle(handle);
    }
};
template <typename Handle, auto free_handle>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, FreeWith<free_handle>>;
}  // namespace detail

class X509Certificate {
public:
    // One DER certificate as GnuTLS parses it.
    static Result<X509Certificate> from_der(ByteView der);
    // Takes ownership of a handle the library made.
    static X509Certificate adopt(gnutls_x509_crt_t raw) {
        X509Certificate out;
        out.handle_.reset(raw);
        return out;
    }
    gnutls_x509_crt_t get() const { return handle_.get(); }

private:
    detail::Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> handle_;
};

class X509PrivateKey {
public:
    // The Ed25519 key of `key` imported from its raw seed and public key
    // (GnuTLS does not read version-2 PKCS#8 documents).
    static Result<X509PrivateKey> from_ed25519(const DeviceIdentity& key);
    // Takes ownership of a handle the library made.
    static X509PrivateKey adopt(gnutls_x509_privkey_t raw) {
        X509PrivateKey out;
        out.handle_.reset(raw);
        return out;
    }
    gnutls_x509_privkey_t get() const { return handle_.get(); }

private:
    detail::Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> handle_;
};

class CertificateCredentials {
public:
    // Empty credentials: no certificate of our own and no trusted authority.
    static Result<CertificateCredentials> create();
    // Adds our certificate chain (end-entity first) with its private key.
    Result<void> set_key(std::span<const X509Certificate> chain, const X509PrivateKey& key);
    gnutls_certificate_credentials_t get() const { return handle_.get(); }

private:
    detail::Owned<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials> handle_;
};

class PriorityCache {
public:
    // A GnuTLS priority string; a string the library refuses is a Tls error
    // naming the refused part.
    static Result<PriorityCache> create(const std::string& priorities);
    gnutls_priority_t get() const { return handle_.get(); }

private:
    detail::Owned<gnutls_priority_t, gnutls_priority_deinit> handle_;
};

// The handshake error of a client whose server offers no TLS 1.3.
inline constexpr std::string_view no_tls13_text = "the server does not offer TLS 1.3";

// A failed GnuTLS call as a Tls error carrying the library's text.
HandshakeError tls_error(int gnutls_code);

// ---------------------------------------------------------------------------
// The cryptographic choices of every TLS connection of the program.

class TlsProvider {
public:
    static Result<std::shared_ptr<const TlsProvider>> from_priorities(std::string priorities);

    const std::string& priorities() const { return priorities_; }
    gnutls_priority_t priority() const { return cache_.get(); }
    // Secure random bytes from the library's generator; aborts the process
    // if that generator fails, which leaves nothing safe to continue with.
    void random(std::span<std::uint8_t> out) const;
    std::string debug() const;

private:
    TlsProvider(std::string priorities, PriorityCache cache)
        : priorities_(std::move(priorities)), cache_(std::move(cache)) {}
    std::string priorities_;
    PriorityCache cache_;
};

using SharedProvider = std::shared_ptr<const TlsProvider>;

// TLS 1.3 only; AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305; ed25519
// signatures only; groups X25519MLKEM768 (when the installed library has
// it), X25519, secp256r1. Each call builds a new provider.
SharedProvider tls_provider();

// ---------------------------------------------------------------------------
// The peer-certificate check of both ends.

struct DeviceCertVerifier {
    SharedProvider provider;
    std::optional<std::uint64_t> now_override;  // replaces the clock in tests only

    // Accepts exactly one certificate (end-entity first) that passes
    // verify_device_cert. Failures are Tls errors: "device certificates have
    // no chain", or the display text of the certificate check's error.
    Result<void> check(std::span<const ByteView> certificates) const;
    std::string debug() const;
};

using SharedVerifier = std::shared_ptr<const DeviceCertVerifier>;

SharedVerifier new_device_cert_verifier();

// ---------------------------------------------------------------------------
// Settings of one end. Immutable once built; shared by all its connections.

enum class TlsRole { Client, Server };

struct WebSettings;  // tls_web.hpp

struct TlsConfig {
    TlsRole role = TlsRole::Client;
    SharedProvider provider;
    SharedVerifier verifier;
    std::shared_ptr<const CertificateCredentials> credentials;
    std::vector<std::string> alpn;  // offered application protocols, preferred first
    // Set for an ordinary HTTPS end (tls_web.hpp), which needs no verifier.
    std::shared_ptr<const WebSettings> web;
};

// The agent's settings: its device certificate, client certificates required
// and checked by `verifier`, the session ALPN, no tickets, no early data.
Result<TlsConfig> server_tls_config(const TlsIdentity& identity, SharedVerifier verifier);
// The controller's settings: the server certificate checked by `verifier`,
// its device certificate as client certificate, the session ALPN, no
// resumption, no early data.
Result<TlsConfig> client_tls_config(const TlsIdentity& identity, SharedVerifier verifier);

// The fixed SNI of every controller-to-agent connection.
std::string_view device_server_name();

// ---------------------------------------------------------------------------
// Session ALPN: "belvantor/" followed by the protocol version in decimal.

// Highest version first, duplicates removed.
std::vector<std::string> session_alpn_list(std::span<const std::uint16_t> versions);

struct AlpnFailure {
    enum class Kind { Missing, Invalid, TooOld };
    Kind kind = Kind::Missing;
    std::uint16_t version = 0;  // TooOld: the version the peer chose
    friend bool operator==(const AlpnFailure&, const AlpnFailure&) = default;
};

// Classifies the negotiated protocol (nothing when none was negotiated).
std::expected<std::uint16_t, AlpnFailure> parse_alpn(std::optional<ByteView> negotiated,
                                                    std::uint16_t minimum);

// ---------------------------------------------------------------------------
// One TLS connection driven by hand: the owner moves received bytes in and
// pending records out and does all socket I/O itself.

class TlsSession {
public:
    // A connection of the role of `config`; a device client names
    // device_server_name(), a web client its server's name.
    static Result<TlsSession> create(const TlsConfig& config);

    TlsSession(TlsSession&&) noexcept;
    TlsSession& operator=(TlsSession&&) noexcept;
    ~TlsSession();

    // Bytes received from the peer; they wait until process() reads them.
    void receive(ByteView bytes);
    // Advances the handshake, then decrypts every complete record, as far as
    // the received bytes allow. On a failure the alert for the peer is queued
    // among the pending records and every later call gives the same error.
    Result<void> process();
    // The same, with the decrypted application data appended straight to
    // `out` (data an earlier process() kept goes first), so a reader that
    // frames it saves a copy.
    Result<void> process_into(Bytes& out);
    // receive(received) and process_into(out) in one step, without first
    // copying `received` into the input buffer; only what the library does
    // not take yet is kept.
    Result<void> process_received(ByteView received, Bytes& out);
    bool is_handshaking() const;
    // Appends the decrypted application data to `out`; returns how much.
    std::size_t read_plaintext(Bytes& out);
    // True once the peer's close_notify has been processed.
    bool peer_closed() const;

    // Encrypts plaintext into pending records; returns how many bytes were
    // accepted (none before the handshake completes, after a failure or after
    // our close_notify).
    std::size_t write_plaintext(ByteView plaintext);
    // Queues `count` TLS 1.3 session tickets among the pending records: a
    // web server whose settings allow tickets only; false otherwise.
    bool send_tickets(unsigned count);
    // Queues close_notify; nothing more can be written afterwards.
    void send_close_notify();
    bool has_pending_records() const;
    // Moves every pending TLS record out for the socket.
    Bytes take_pending_records();
    // The same into `records` (cleared first), whose storage TLS keeps for
    // the next records: a writer that passes one buffer every time makes
    // no allocation per write.
    void swap_pending_records(Bytes& records);

    // The negotiated application protocol, if any.
    std::optional<Bytes> alpn_protocol() const;
    // The certificates the peer presented, end-entity first (DER).
    std::vector<Bytes> peer_certificates() const;
    // TLS 1.3 exporter; fails before the handshake has completed.
    Result<void> export_keying_material(std::string_view label, ByteView context,
                                        std::span<std::uint8_t> out) const;

    // For inspection (negotiated version, cipher, group) by tests and tools.
    gnutls_session_t native() const;

private:
    struct State;
    explicit TlsSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The form that a TCP transport shares between its tasks: every operation on
// the connection takes `mutex` first, and nobody holds it during socket I/O.
struct LockedTls {
    explicit LockedTls(TlsSession session) : tls(std::move(session)) {}
    std::mutex mutex;
    TlsSession tls;
};

using SharedTlsConnection = std::shared_ptr<LockedTls>;

Result<SharedTlsConnection> build_client_tls(TlsConfig config);
Result<SharedTlsConnection> build_server_tls(TlsConfig config);

// ---------------------------------------------------------------------------
// Channel binding: the exporter context that ties proofs to one connection.

using ChannelBinding = std::array<std::uint8_t, 85>;
using BindingValue = std::array<std::uint8_t, 32>;

// version 1, partner id (big-endian), session id, SHA-256 of the agent's
// certificate, SHA-256 of the controller's certificate.
ChannelBinding binding_context(std::uint32_t partner_id, std::span<const std::uint8_t, 16> session_id,
                               ByteView agent_certificate, ByteView controller_certificate);

// The 32-byte exporter value of `session` over `context` with the session
// exporter label; nothing before the handshake completes.
std::optional<BindingValue> binding_value(const TlsSession& session, const ChannelBinding& context);

}  // namespace bv::crypto
