#pragma once
// Reassembles device certificates from their parts with our DER writer, so a
// test can change one part (a field, an extension, a key) and keep the rest.

#include <bv/crypto/device_cert.hpp>

#include <optional>
#include <vector>

namespace bv::crypto::testing {

// The content of the device-key extension.
struct DeviceKeyFields {
    std::uint64_t version = 1;
    Bytes identity_key;
    std::uint64_t not_before = 0;
    Bytes not_before_der;  // replaces the encoded not_before when not empty
    std::uint64_t not_after = 0;
    Bytes signature;
    Bytes extra;     // encoded elements after the signature, inside the SEQUENCE
    Bytes trailing;  // bytes after the SEQUENCE
};

struct CertificateFields {
    std::optional<std::uint64_t> version = 2;  // nullopt: field omitted (v1)
    Bytes serial;                              // INTEGER content
    Bytes spki;                                // whole SubjectPublicKeyInfo element
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    // Whole Extension elements; nullopt: the device-key extension alone;
    // empty: no extensions field at all.
    std::optional<std::vector<Bytes>> extensions;
    Bytes trailing;  // bytes after the certificate
};

Bytes device_key_value(const DeviceKeyFields& fields);
Bytes extension(ByteView oid, ByteView value, bool critical = false);
// The certificate, self-signed with `signer`.
Bytes build_certificate(const CertificateFields& fields, ByteView device_key_extension,
                        const DeviceIdentity& signer);

// Everything a device certificate is made of, taken apart.
struct CertificateParts {
    DeviceIdentity identity;
    DeviceIdentity tls_key;
    DeviceKeyFields device_key;
    CertificateFields fields;

    // The parts of a certificate made by load_tls_identity.
    static CertificateParts from(TlsIdentity tls);
    static CertificateParts make(std::uint64_t now);

    // The identity's signature over the current TLS key and extension times.
    void resign();
    Bytes device_key_extension() const;
    Bytes certificate() const;
};

}  // namespace bv::crypto::testing
