/*
 * Encodes a device certificate from separate parts, innermost element first, so that each outer
 * length is computed from finished content. Two signatures are involved: resign has the identity
 * sign the TLS key and the extension's times, and build_certificate has the signer sign the
 * encoded body. The second is made anew on each call, while the first is stored in device_key and
 * stays as it was until resign runs again, even if fields.spki or the times change.
 */
#include "support/cert_builder.hpp"

#include <bv/crypto/constants.hpp>
#include <bv/crypto/der.hpp>
#include <bv/crypto/x509.hpp>

#include <cstdlib>

namespace bv::crypto::testing {
namespace {

// A whole element with tag and length, used as it stands; common_name is bare content and gets its
// tag in device_name.
constexpr std::uint8_t ed25519_algorithm[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};
constexpr std::uint8_t common_name[] = {0x55, 0x04, 0x03};

Bytes device_name() {
    return write_der(
        der_tag::sequence,
        write_der(der_tag::set,
                  write_der(der_tag::sequence,
                            concat({write_der(der_tag::oid, common_name),
                                    write_der(der_tag::utf8_string,
                                              base::as_bytes(constants::certificate_common_name))}))));
}

Bytes octets(ByteView v) { return {v.begin(), v.end()}; }

}  // namespace

Bytes device_key_value(const DeviceKeyFields& f) {
    // Raw bytes let a test put an encoding here that write_der_uint would not produce.
    Bytes not_before = f.not_before_der.empty() ? write_der_uint(f.not_before) : f.not_before_der;
    Bytes value = write_der(
        der_tag::sequence,
        concat({write_der_uint(f.version), write_der(der_tag::octet_string, f.identity_key),
                not_before, write_der_uint(f.not_after), write_der(der_tag::octet_string, f.signature),
                f.extra}));
    // Added after the SEQUENCE is closed, so its length does not count these bytes; extra above is
    // counted.
    base::append(value, f.trailing);
    return value;
}

Bytes extension(ByteView oid, ByteView value, bool critical) {
    // DER leaves out a BOOLEAN that equals its default, so a false flag adds no bytes.
    const Bytes flag = critical ? write_der(der_tag::boolean, Bytes{0xFF}) : Bytes{};
    return write_der(der_tag::sequence, concat({write_der(der_tag::oid, oid), flag,
                                                write_der(der_tag::octet_string, value)}));
}

Bytes build_certificate(const CertificateFields& f, ByteView device_key_extension,
                        const DeviceIdentity& signer) {
    Bytes version;
    if (f.version) version = write_der(der_tag::context0, write_der_uint(*f.version));
    // device_key_extension is used only when no list is given; a given list replaces it entirely.
    std::vector<Bytes> list = f.extensions.value_or(std::vector<Bytes>{octets(device_key_extension)});
    Bytes extensions;
    if (!list.empty()) {
        Bytes all;
        for (const Bytes& e : list) base::append(all, e);
        extensions = write_der(der_tag::context3, write_der(der_tag::sequence, all));
    }
    const Bytes name = device_name();
    const Bytes tbs = write_der(
        der_tag::sequence,
        concat({version, write_der(der_tag::integer, f.serial), ed25519_algorithm, name,
                write_der(der_tag::sequence,
                          concat({write_der_time(f.not_before), write_der_time(f.not_after)})),
                name, f.spki, extensions}));
    // The content of a BIT STRING starts with its count of unused bits, zero for a signature of
    // whole bytes.
    Bytes bits{0x00};
    base::append(bits, sign_raw(signer, tbs));
    Bytes cert = write_der(der_tag::sequence,
                           concat({tbs, ed25519_algorithm, write_der(der_tag::bit_string, bits)}));
    base::append(cert, f.trailing);
    return cert;
}

CertificateParts CertificateParts::from(TlsIdentity tls) {
    auto parsed = x509::parse_certificate(tls.certificate);
    if (!parsed) std::abort();
    const x509::Certificate& c = parsed->certificate;
    CertificateParts parts{std::move(tls.identity), std::move(tls.tls_key), {}, {}};
    parts.fields.serial = octets(c.serial);
    parts.fields.spki = octets(c.subject_public_key_info);
    parts.fields.not_before = c.not_before;
    parts.fields.not_after = c.not_after;
    parts.device_key.identity_key = octets(parts.identity.public_key());
    parts.device_key.not_before = c.not_before;
    parts.device_key.not_after = c.not_after;
    // Comes last because it signs the SPKI and both times set above.
    parts.resign();
    return parts;
}

CertificateParts CertificateParts::make(std::uint64_t now) {
    auto identity = generate_identity();
    if (!identity) std::abort();
    auto tls = load_tls_identity(std::move(*identity), now);
    if (!tls) std::abort();
    return from(std::move(*tls));
}

void CertificateParts::resign() {
    // The key is taken from identity, not from device_key.identity_key, so changing that field
    // alone makes the two disagree.
    const Bytes record = device_cert::tls_key_record(identity.public_key(), device_key.not_before,
                                                     device_key.not_after, fields.spki);
    device_key.signature = octets(sign_labeled(identity, base::as_bytes(constants::tls_key_label), record));
}

Bytes CertificateParts::device_key_extension() const {
    return extension(constants::device_key_extension_oid, device_key_value(device_key));
}

Bytes CertificateParts::certificate() const {
    return build_certificate(fields, device_key_extension(), tls_key);
}

}  // namespace bv::crypto::testing
