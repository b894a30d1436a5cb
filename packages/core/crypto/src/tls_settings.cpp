// The provider, the device-certificate verifier, the settings of both ends,
// the session ALPN and the channel binding.

#include <bv/crypto/constants.hpp>
#include <bv/crypto/tls.hpp>

#include <gnutls/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace bv::crypto {
namespace {

// TLS 1.3 only, so no connection can fall back to TLS 1.2; raw public keys
// stay off (only X.509 certificate types).
constexpr std::string_view base_priorities =
    "NONE:+VERS-TLS1.3:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+SIGN-EDDSA-ED25519:+CTYPE-X509:+COMP-NULL:";
// Comes last in the priority string and so has no trailing colon. The hybrid group goes in front
// of it, since earlier groups are preferred.
constexpr std::string_view classic_groups = "+GROUP-X25519:+GROUP-SECP256R1";
// Preferred when the installed library offers it.
constexpr std::string_view hybrid_group = "+GROUP-X25519-MLKEM768:";

std::uint64_t clock_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Builds the settings for both roles, which differ here only in `role`. The first step that fails
// returns its error, so no half-filled config leaves this function.
Result<TlsConfig> device_config(TlsRole role, const TlsIdentity& identity, SharedVerifier verifier) {
    if (!verifier) return std::unexpected(HandshakeError::tls("no certificate verifier"));
    auto credentials = CertificateCredentials::create();
    if (!credentials) return std::unexpected(credentials.error());
    auto certificate = X509Certificate::from_der(identity.certificate);
    if (!certificate) return std::unexpected(certificate.error());
    auto key = X509PrivateKey::from_ed25519(identity.tls_key);
    if (!key) return std::unexpected(key.error());
    // A span of exactly one certificate: DeviceCertVerifier::check refuses a peer that sends more.
    if (auto set = credentials->set_key(std::span(&*certificate, 1), *key); !set)
        return std::unexpected(set.error());

    static constexpr std::uint16_t versions[] = {1};
    TlsConfig config;
    config.role = role;
    // Has to be read before the next line moves `verifier` away and leaves it null.
    config.provider = verifier->provider;
    config.verifier = std::move(verifier);
    config.credentials = std::make_shared<const CertificateCredentials>(std::move(*credentials));
    config.alpn = session_alpn_list(versions);
    return config;
}

}  // namespace

Result<SharedProvider> TlsProvider::from_priorities(std::string priorities) {
    // Parsing the string here makes a bad one fail now and not when a session is opened.
    auto cache = PriorityCache::create(priorities);
    if (!cache) return std::unexpected(cache.error());
    return SharedProvider(new TlsProvider(std::move(priorities), std::move(*cache)));
}

void TlsProvider::random(std::span<std::uint8_t> out) const {
    // There is no way to report an error from here, so the process stops rather than let a caller
    // use bytes that were not filled.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) < 0) std::abort();
}

std::string TlsProvider::debug() const { return "TlsProvider { priorities: " + quoted(priorities_) + " }"; }

SharedProvider tls_provider() {
    std::string classic = std::string(base_priorities) + std::string(classic_groups);
    // A library that does not know the group would reject a priority string naming it, so the
    // library is asked first. If the longer string is still refused, the classic one is used.
    if (gnutls_group_get_id("X25519-MLKEM768") != GNUTLS_GROUP_INVALID) {
        auto hybrid = TlsProvider::from_priorities(std::string(base_priorities) + std::string(hybrid_group) +
                                                   std::string(classic_groups));
        if (hybrid) return *hybrid;
    }
    auto provider = TlsProvider::from_priorities(std::move(classic));
    // The string is fixed and uses keywords of every supported library
    // version; only memory exhaustion could refuse it.
    if (!provider) std::abort();
    return *provider;
}

Result<void> DeviceCertVerifier::check(std::span<const ByteView> certificates) const {
    if (certificates.size() > 1) return std::unexpected(HandshakeError::tls("device certificates have no chain"));
    // No certificate becomes an empty view, so verify_device_cert gives the answer for that case
    // too.
    ByteView leaf = certificates.empty() ? ByteView{} : certificates.front();
    // now_override replaces the system clock, which lets a check run at a fixed time. The key that
    // comes back is dropped here; only success or the error text counts.
    auto key = verify_device_cert(leaf, now_override.value_or(clock_now()));
    if (!key) return std::unexpected(HandshakeError::tls(key.error().display()));
    return {};
}

std::string DeviceCertVerifier::debug() const {
    std::string now = now_override ? "Some(" + std::to_string(*now_override) + ")" : "None";
    return "DeviceCertVerifier { provider: " + (provider ? provider->debug() : "None") + ", now_override: " + now +
           " }";
}

SharedVerifier new_device_cert_verifier() {
    return std::make_shared<const DeviceCertVerifier>(DeviceCertVerifier{tls_provider(), std::nullopt});
}

Result<TlsConfig> server_tls_config(const TlsIdentity& identity, SharedVerifier verifier) {
    return device_config(TlsRole::Server, identity, std::move(verifier));
}

Result<TlsConfig> client_tls_config(const TlsIdentity& identity, SharedVerifier verifier) {
    return device_config(TlsRole::Client, identity, std::move(verifier));
}

std::string_view device_server_name() { return constants::device_server_name; }

std::vector<std::string> session_alpn_list(std::span<const std::uint16_t> versions) {
    std::vector<std::uint16_t> sorted(versions.begin(), versions.end());
    // Highest version first, as ALPN lists go by preference. Sorting also puts duplicates side by
    // side, which unique needs: 1, 3, 1, 2 becomes 3, 2, 1 and gives three names.
    std::ranges::sort(sorted, std::greater<>());
    auto [first, last] = std::ranges::unique(sorted);
    sorted.erase(first, last);
    std::vector<std::string> names;
    for (auto v : sorted) names.push_back(std::string(constants::alpn_prefix) + std::to_string(v));
    return names;
}

// Accepts exactly one spelling per version: the prefix, then plain decimal digits. No protocol at
// all is Missing, a malformed name is Invalid, and a well-formed version below `minimum` is TooOld
// and carries its number.
std::expected<std::uint16_t, AlpnFailure> parse_alpn(std::optional<ByteView> negotiated, std::uint16_t minimum) {
    using Kind = AlpnFailure::Kind;
    if (!negotiated) return std::unexpected(AlpnFailure{Kind::Missing});
    std::string_view name = base::as_chars(*negotiated);
    const auto prefix = constants::alpn_prefix;
    const auto invalid = std::unexpected(AlpnFailure{Kind::Invalid});
    // Leaves one to five digits. Five digits reach at most 99999, so `value` cannot overflow its
    // 32 bits below.
    if (name.size() < prefix.size() + 1 || name.size() > prefix.size() + 5) return invalid;
    if (!name.starts_with(prefix)) return invalid;
    std::string_view digits = name.substr(prefix.size());
    // "0" alone passes this test, while "01" is refused so that it cannot stand for version 1.
    if (digits.size() > 1 && digits.front() == '0') return invalid;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid;
        value = value * 10 + std::uint32_t(c - '0');
    }
    // Checked before the value is narrowed to 16 bits; 65536 would otherwise turn into 0.
    if (value > 65535) return invalid;
    if (value < minimum) return std::unexpected(AlpnFailure{Kind::TooOld, std::uint16_t(value)});
    return std::uint16_t(value);
}

// Both ends must build the same bytes, so the agent's digest always comes before the controller's,
// whichever end is calling.
ChannelBinding binding_context(std::uint32_t partner_id, std::span<const std::uint8_t, 16> session_id,
                               ByteView agent_certificate, ByteView controller_certificate) {
    Bytes record;
    // 1 + 4 + 16 bytes for the first three fields and 32 for each digest make 85.
    record.reserve(85);
    record.push_back(1);
    base::put_be(record, partner_id);
    base::append(record, session_id);
    base::append(record, key_digest(agent_certificate));
    base::append(record, key_digest(controller_certificate));
    ChannelBinding out;
    // Copies without comparing lengths, so a change to the fields above needs a matching size of
    // ChannelBinding.
    std::ranges::copy(record, out.begin());
    return out;
}

std::optional<BindingValue> binding_value(const TlsSession& session, const ChannelBinding& context) {
    BindingValue value;
    // The context goes into the derivation, so two ends that disagree on any field of it get
    // different values. A failed export gives nullopt.
    if (!session.export_keying_material(constants::exporter_label, context, value)) return std::nullopt;
    return value;
}

}  // namespace bv::crypto
