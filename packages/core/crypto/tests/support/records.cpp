/*
 * Makes Ed25519-signed envelopes for tests: the root signs the encoded server key certificate, and
 * the server key signs bindings and grants that carry that envelope as their signer. Envelopes are
 * encoded anew on each call, so a change to cert shows in the next one.
 */
#include "support/records.hpp"

#include <bv/crypto/constants.hpp>

#include <cstdlib>

namespace bv::crypto::testing {
namespace {

DeviceIdentity fresh_key() {
    auto id = generate_identity();
    if (!id) std::abort();  // the test cannot go on without keys
    return std::move(*id);
}

}  // namespace

Signed sign_payload(const DeviceIdentity& key, std::string_view label, Bytes payload, std::uint32_t key_id,
                    const Signed* signer) {
    // Signed before the payload is moved into the envelope below, as the move may leave it empty.
    Signature signature = sign_labeled(key, base::as_bytes(label), payload);
    Signed out(std::move(payload), key_id, Bytes(signature.begin(), signature.end()));
    // The envelope owns a copy, so the caller's signer may be a local.
    if (signer) out.signer = std::make_unique<Signed>(*signer);
    return out;
}

TestAuthority TestAuthority::create() {
    TestAuthority a{fresh_key(), fresh_key(), {}};
    const PublicKey& server_key = a.server.public_key();
    a.cert = {7, Bytes(server_key.begin(), server_key.end()), purpose_bindings | purpose_grants, test_not_before,
              test_not_after};
    return a;
}

Signed TestAuthority::server_key_envelope() const {
    return sign_payload(root, constants::server_key_label, encode_server_key_cert(cert), 0);
}

Signed TestAuthority::sign_binding(const BindingRecord& record) const {
    Signed signer = server_key_envelope();
    // The key id is read from cert and so matches the certificate inside signer.
    return sign_payload(server, constants::binding_label, encode_binding_record(record), cert.key_id, &signer);
}

Signed TestAuthority::sign_grant(const AccountGrant& record) const {
    Signed signer = server_key_envelope();
    return sign_payload(server, constants::grant_label, encode_account_grant(record), cert.key_id, &signer);
}

BindingRecord sample_binding(std::uint64_t issued_at) {
    // With the default issue time, 1'700'000'100, this expires at 1'700'086'500.
    return {123'456'789, Bytes(32, 0xB1), 1, issued_at, issued_at + 86'400};
}

AccountGrant sample_grant(std::uint64_t issued_at) {
    AccountGrant g;
    // Each byte field has its own filler, so a mix-up of two fields shows.
    g.controller_identity_key = Bytes(32, 0xC1);
    g.target_partner_id = 123'456'789;
    g.target_identity_key = Bytes(32, 0xD1);
    g.account_id = 42;
    g.permissions = 0x1FF;
    g.issued_at = issued_at;
    g.expires_at = issued_at + 30;
    g.nonce = Bytes(16, 0xE1);
    g.auth_binding = Bytes(32, 0xF1);
    g.account_name = "alice";
    return g;
}

}  // namespace bv::crypto::testing
