#pragma once
// The self-signed device certificate: a fresh Ed25519 TLS key vouched for by
// the device identity through the device-key extension.

#include <bv/crypto/identity.hpp>

#include <cstdint>

namespace bv::crypto {

struct TlsIdentity {
    DeviceIdentity identity;
    DeviceIdentity tls_key;  // fresh on every load, with its version-2 PKCS#8
    Bytes certificate;       // DER
};

// Makes a new TLS key and a certificate valid from now - 3600 s for 90 days.
Result<TlsIdentity> load_tls_identity(DeviceIdentity identity, std::uint64_t now);

// Checks a peer's device certificate; returns the peer's identity key.
Result<PublicKey> verify_device_cert(ByteView certificate, std::uint64_t now);

// Building blocks of the certificate, also used to build test certificates.
namespace device_cert {

inline constexpr std::uint64_t validity_seconds = 7'776'000;  // 90 days
inline constexpr std::uint64_t backdate_seconds = 3600;
inline constexpr std::uint64_t clock_tolerance_seconds = 86'400;
inline constexpr std::uint64_t extension_version = 1;

// The 44-byte SubjectPublicKeyInfo of an Ed25519 public key.
Bytes ed25519_spki(const PublicKey& key);
// The 81-byte record that the identity signs: version, identity key, the two
// times and the SHA-256 of the TLS key's SubjectPublicKeyInfo.
Bytes tls_key_record(const PublicKey& identity_key, std::uint64_t not_before,
                     std::uint64_t not_after, ByteView spki);

}  // namespace device_cert

}  // namespace bv::crypto
