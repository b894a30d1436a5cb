/*
 * Builds and checks self-signed Ed25519 certificates in which an extension ties a TLS key to a
 * device's identity key. load_tls_identity generates the TLS key, has the identity key sign a
 * tls_key_record about it, and places that signature in the extension. verify_device_cert reads
 * the fields back, rebuilds the same record and returns the identity key if the signature matches.
 * The two must agree on the record's bytes and on the order of the extension's fields, so a change
 * to either affects both.
 */
#include <bv/crypto/constants.hpp>
#include <bv/crypto/der.hpp>
#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/x509.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace bv::crypto {
namespace {

// AlgorithmIdentifier { id-Ed25519 } without parameters.
constexpr std::uint8_t ed25519_algorithm[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};
// These 12 bytes and the 32-byte key after them make up the 44 bytes that verify_device_cert
// insists on.
constexpr std::uint8_t ed25519_spki_prefix[] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t common_name_oid[] = {0x55, 0x04, 0x03};  // 2.5.4.3
// X.509 numbers its versions from zero, so v3 is stored as 2.
constexpr std::uint64_t certificate_version_v3 = 2;

ByteView extension_oid() { return constants::device_key_extension_oid; }

Bytes device_name() {
    Bytes attribute = write_der(
        der_tag::sequence,
        concat({write_der(der_tag::oid, common_name_oid),
                write_der(der_tag::utf8_string, base::as_bytes(constants::certificate_common_name))}));
    return write_der(der_tag::sequence, write_der(der_tag::set, attribute));
}

// Comparing a with max - b detects the overflow without causing it, since that subtraction cannot
// wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

HandshakeError identity_error(const char* what) { return HandshakeError::identity(what); }

}  // namespace

namespace device_cert {

Bytes ed25519_spki(const PublicKey& key) { return concat({ed25519_spki_prefix, key}); }

// The fields have fixed widths, 1 + 32 + 8 + 8 + 32 = 81 bytes, so the record needs no separators
// to be unambiguous. The TLS key enters through the digest of its whole SPKI, not as raw key
// bytes.
Bytes tls_key_record(const PublicKey& identity_key, std::uint64_t not_before,
                     std::uint64_t not_after, ByteView spki) {
    Bytes record;
    record.reserve(81);
    record.push_back(static_cast<std::uint8_t>(extension_version));
    base::append(record, identity_key);
    base::put_be(record, not_before);
    base::put_be(record, not_after);
    base::append(record, key_digest(spki));
    return record;
}

}  // namespace device_cert

// Takes over the identity and hands it back inside the result. Each call makes a new TLS key, so
// the same identity gets a different certificate every time.
Result<TlsIdentity> load_tls_identity(DeviceIdentity identity, std::uint64_t now) {
    using namespace device_cert;
    auto tls_key = generate_identity();
    if (!tls_key) return std::unexpected(HandshakeError::crypto());

    // 16 content bytes, positive and odd-leading: the first byte is 0x01..0x7F.
    std::array<std::uint8_t, 16> serial;
    random_bytes(serial);
    // The mask clears the top and bottom bits and the addition sets the bottom one: 0x00 gives
    // 0x01 and 0xFF gives 0x7F. The 16 bytes are thus already a minimal positive INTEGER and can
    // go through plain write_der below.
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7E) + 1);

    // The start lies before now, so a peer whose clock runs somewhat behind does not see a
    // certificate from the future. Small values of now are clamped to 0 because the subtraction
    // would wrap.
    const std::uint64_t not_before = now > backdate_seconds ? now - backdate_seconds : 0;
    const std::uint64_t not_after = not_before + validity_seconds;

    const Bytes spki = ed25519_spki(tls_key->public_key());
    const Signature vouch =
        sign_labeled(identity, base::as_bytes(constants::tls_key_label),
                     tls_key_record(identity.public_key(), not_before, not_after, spki));
    // verify_device_cert reads these five fields in exactly this order and accepts nothing after
    // them.
    const Bytes extension_value = write_der(
        der_tag::sequence,
        concat({write_der_uint(extension_version),
                write_der(der_tag::octet_string, identity.public_key()), write_der_uint(not_before),
                write_der_uint(not_after), write_der(der_tag::octet_string, vouch)}));
    // No critical flag is written; DER leaves it out when it has its default, false.
    const Bytes extension = write_der(
        der_tag::sequence, concat({write_der(der_tag::oid, extension_oid()),
                                   write_der(der_tag::octet_string, extension_value)}));

    // The same name serves as issuer and subject, as befits a self-signed certificate.
    const Bytes name = device_name();
    // Encoded once and kept, because the signature covers these exact bytes and the certificate
    // must contain them unchanged.
    const Bytes tbs = write_der(
        der_tag::sequence,
        concat({write_der(der_tag::context0, write_der_uint(certificate_version_v3)),
                write_der(der_tag::integer, serial), ed25519_algorithm, name,
                write_der(der_tag::sequence,
                          concat({write_der_time(not_before), write_der_time(not_after)})),
                name, spki,
                write_der(der_tag::context3, write_der(der_tag::sequence, extension))}));
    const Signature self_signature = sign_raw(*tls_key, tbs);
    // A BIT STRING starts with its number of unused bits, which is zero for whole bytes.
    Bytes signature_bits{0x00};
    base::append(signature_bits, self_signature);
    Bytes certificate =
        write_der(der_tag::sequence,
                  concat({tbs, ed25519_algorithm, write_der(der_tag::bit_string, signature_bits)}));

    return TlsIdentity{std::move(identity), std::move(*tls_key), std::move(certificate)};
}

// The returned key is the one the certificate itself carries. Success shows that the holder of
// that key vouched for the TLS key; whether the device is a known one is for the caller to decide.
Result<PublicKey> verify_device_cert(ByteView certificate, std::uint64_t now) {
    using namespace device_cert;
    auto parsed = x509::parse_certificate(certificate);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->rest.empty())
        return std::unexpected(HandshakeError::malformed("trailing bytes after certificate"));
    const x509::Certificate& cert = parsed->certificate;
    if (cert.version != certificate_version_v3)
        return std::unexpected(identity_error("certificate is not v3"));
    const ByteView spki = cert.subject_public_key_info;
    // The size is tested first so that first(12) stays within the view.
    if (spki.size() != 44 || !std::ranges::equal(spki.first(12), ed25519_spki_prefix))
        return std::unexpected(identity_error("TLS key is not Ed25519"));

    const x509::Extension* device_key = nullptr;
    // The loop goes on after a match, so a second device-key extension is an error instead of one
    // of the two silently winning.
    for (const auto& ext : cert.extensions) {
        if (!std::ranges::equal(ext.oid, extension_oid())) continue;
        if (device_key) return std::unexpected(identity_error("device-key extension repeated"));
        device_key = &ext;
    }
    if (!device_key) return std::unexpected(identity_error("device-key extension missing"));

    ByteView value = device_key->value;
    // read_der moves value past the sequence, so whatever is left in it afterwards is trailing
    // data.
    auto body = read_der(value, der_tag::sequence);
    if (!body) return std::unexpected(body.error());
    if (!value.empty())
        return std::unexpected(HandshakeError::malformed("trailing bytes after extension"));
    ByteView fields = *body;
    auto version = read_der_uint(fields);
    if (!version) return std::unexpected(version.error());
    if (*version != extension_version)
        return std::unexpected(identity_error("device-key extension version"));
    auto identity_key = read_der(fields, der_tag::octet_string);
    if (!identity_key) return std::unexpected(identity_key.error());
    // The copy into the fixed-size key further down relies on this length.
    if (identity_key->size() != 32) return std::unexpected(identity_error("identity key length"));
    auto not_before = read_der_uint(fields);
    if (!not_before) return std::unexpected(not_before.error());
    auto not_after = read_der_uint(fields);
    if (!not_after) return std::unexpected(not_after.error());
    auto signature = read_der(fields, der_tag::octet_string);
    if (!signature) return std::unexpected(signature.error());
    // Anything left in fields would not be covered by the identity signature, so it is refused.
    if (signature->size() != 64 || !fields.empty())
        return std::unexpected(identity_error("device-key extension layout"));

    // The identity key signed only the extension's times; requiring equality binds the
    // certificate's own dates to that signature too.
    if (*not_before != cert.not_before || *not_after != cert.not_after)
        return std::unexpected(identity_error("extension validity differs from certificate validity"));
    // One day of clock difference either way; saturating so that extreme
    // times cannot wrap into the window.
    if (saturating_add(now, clock_tolerance_seconds) < *not_before ||
        now > saturating_add(*not_after, clock_tolerance_seconds))
        return std::unexpected(identity_error("certificate outside its validity"));

    PublicKey key;
    std::ranges::copy(*identity_key, key.begin());
    // The SPKI comes from this certificate, so an extension copied from a certificate with another
    // TLS key yields a different digest and fails the check.
    const Bytes record = tls_key_record(key, *not_before, *not_after, spki);
    if (!verify_labeled(key, base::as_bytes(constants::tls_key_label), record, *signature))
        return std::unexpected(identity_error("identity signature over the TLS key is invalid"));
    return key;
}

}  // namespace bv::crypto
