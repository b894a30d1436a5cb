#pragma once
// The device identity: an Ed25519 key pair kept with the PKCS#8 document it
// was loaded from, labelled signatures and the SHA-256 digest.

#include <bv/base/bytes.hpp>
#include <bv/base/secret.hpp>
#include <bv/crypto/error.hpp>

#include <array>
#include <memory>

namespace bv::crypto {

using base::Bytes;
using base::ByteView;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

// Immutable after creation; any number of threads may sign with one instance.
// Also holds the short-lived TLS key of a device certificate.
class DeviceIdentity {
public:
    DeviceIdentity(DeviceIdentity&&) noexcept = default;
    DeviceIdentity& operator=(DeviceIdentity&&) noexcept = default;
    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;

    // The stored PKCS#8 document, unchanged, for the caller to write.
    ByteView pkcs8() const { return pkcs8_.view(); }
    const PublicKey& public_key() const { return public_key_; }
    // The 32-byte private seed, for handing the key to the TLS library.
    ByteView seed() const { return {secret_.data(), 32}; }

private:
    friend Result<DeviceIdentity> identity_from_pkcs8(ByteView);
    friend Signature sign_raw(const DeviceIdentity&, ByteView);
    DeviceIdentity() = default;

    base::SecretBytes pkcs8_;
    base::SecretArray<64> secret_;  // libsodium form: seed then public key
    PublicKey public_key_{};
};

using SharedIdentity = std::shared_ptr<const DeviceIdentity>;

// A fresh key pair from the system random source, as a version-2 PKCS#8
// document loaded back with identity_from_pkcs8.
Result<DeviceIdentity> generate_identity();
// Any version-1 or version-2 PKCS#8 document of an Ed25519 private key;
// everything else gives Crypto.
Result<DeviceIdentity> identity_from_pkcs8(ByteView pkcs8);
// The version-2 PKCS#8 document of a seed and its public key.
base::SecretBytes encode_pkcs8_v2(ByteView seed, const PublicKey& public_key);

inline const PublicKey& identity_public_key(const DeviceIdentity& id) { return id.public_key(); }

// label, 0x00, message
Bytes labeled_message(ByteView label, ByteView message);
Signature sign_labeled(const DeviceIdentity& id, ByteView label, ByteView message);
// Plain Ed25519 over the message (certificate self-signature only).
Signature sign_raw(const DeviceIdentity& id, ByteView message);
bool verify_labeled(ByteView public_key, ByteView label, ByteView message, ByteView signature);

Digest key_digest(ByteView bytes);

// Cryptographically secure random bytes; aborts the process if the system
// source fails, which libsodium treats as unrecoverable.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace bv::crypto
