#pragma once
// A test authority: a root key and one server key with its root-signed
// certificate, signing binding and grant envelopes with real Ed25519 keys.

#include <bv/crypto/identity.hpp>
#include <bv/crypto/signed.hpp>

#include <cstdint>
#include <string_view>

namespace bv::crypto::testing {

// An envelope of `payload` signed by `key` under `label`.
Signed sign_payload(const DeviceIdentity& key, std::string_view label, Bytes payload, std::uint32_t key_id,
                    const Signed* signer = nullptr);

// The lifetime of the default server key certificate.
inline constexpr std::uint64_t test_not_before = 1'700'000'000;
inline constexpr std::uint64_t test_not_after = test_not_before + 30 * 86'400;

struct TestAuthority {
    DeviceIdentity root;
    DeviceIdentity server;
    ServerKeyCert cert;

    // A fresh root and server key; the certificate has key id 7, both
    // purposes and the test lifetime.
    static TestAuthority create();

    const PublicKey& root_key() const { return root.public_key(); }
    // The certificate encoded and signed by the root.
    Signed server_key_envelope() const;
    // Records signed by the server key, carrying server_key_envelope().
    Signed sign_binding(const BindingRecord& record) const;
    Signed sign_grant(const AccountGrant& record) const;
};

// A binding of partner 123456789 to a 32-byte key, lifetime one day.
BindingRecord sample_binding(std::uint64_t issued_at = test_not_before + 100);
// A grant with every field of its proper size, lifetime 30 s.
AccountGrant sample_grant(std::uint64_t issued_at = test_not_before + 100);

}  // namespace bv::crypto::testing
