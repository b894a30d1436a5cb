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

}  // namespace bv::crypto
