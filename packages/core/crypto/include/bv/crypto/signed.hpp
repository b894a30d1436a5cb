#pragma once
// Records that the organisation server signs: a ServerKeyCert (signed by the
// root key) authorises a short-lived server key, which signs BindingRecords
// and AccountGrants. Each travels in a Signed envelope that carries the
// signing key's certificate envelope along. The checks are pure.

#include <bv/base/bytes.hpp>
#include <bv/base/protobuf.hpp>
#include <bv/crypto/identity.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace bv::crypto {

struct Signed {
    Bytes payload;             // 1: the encoded record, exactly as signed
    std::uint32_t key_id = 0;  // 2: the signing server key; 0 when the root signed
    Bytes signature;           // 3
    std::unique_ptr<Signed> signer;  // 4: the envelope of the signing key's ServerKeyCert

    Signed() = default;
    Signed(Bytes payload, std::uint32_t key_id, Bytes signature, std::unique_ptr<Signed> signer = {})
        : payload(std::move(payload)), key_id(key_id), signature(std::move(signature)), signer(std::move(signer)) {}
    Signed(const Signed& other);
    Signed(Signed&&) noexcept = default;
    Signed& operator=(const Signed& other);
    Signed& operator=(Signed&&) noexcept = default;
    ~Signed();

    friend bool operator==(const Signed& a, const Signed& b);
};

// Bit values of ServerKeyCert.purposes.
inline constexpr std::uint32_t purpose_bindings = 1;
inline constexpr std::uint32_t purpose_grants = 2;

struct ServerKeyCert {
    std::uint32_t key_id = 0;
    Bytes public_key;
    std::uint32_t purposes = 0;
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    friend bool operator==(const ServerKeyCert&, const ServerKeyCert&) = default;
};

struct BindingRecord {
    std::uint32_t partner_id = 0;
    Bytes identity_key;
    std::uint32_t device_kind = 0;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    friend bool operator==(const BindingRecord&, const BindingRecord&) = default;
};

struct AccountGrant {
    Bytes controller_identity_key;
    std::uint32_t target_partner_id = 0;
    Bytes target_identity_key;
    std::uint64_t account_id = 0;
    std::uint32_t permissions = 0;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    Bytes nonce;
    Bytes auth_binding;
    std::string account_name;
    friend bool operator==(const AccountGrant&, const AccountGrant&) = default;
};

Bytes encode_signed(const Signed& envelope);
base::Decoded<Signed> decode_signed(ByteView bytes);

Bytes encode_server_key_cert(const ServerKeyCert& record);
base::Decoded<ServerKeyCert> decode_server_key_cert(ByteView bytes);
Bytes encode_binding_record(const BindingRecord& record);
base::Decoded<BindingRecord> decode_binding_record(ByteView bytes);
Bytes encode_account_grant(const AccountGrant& record);
base::Decoded<AccountGrant> decode_account_grant(ByteView bytes);

// For messages that carry a Signed as a field: its fields, and merging a
// field's value into an envelope (the reader's depth continues the outer
// message's, so a signer chain counts against the same nesting limit).
void write_signed_fields(base::ProtoWriter& out, const Signed& envelope);
base::DecodeStatus merge_signed(base::ProtoReader& in, Signed& envelope);

struct SignedError {
    enum class Kind { Signature, Format, Chain, Purpose, Time };
    Kind kind = Kind::Format;
    std::string_view subject;  // fixed text; empty for Purpose

    // "Chain: a server key must be signed by the root", "Purpose"
    std::string display() const;
    friend bool operator==(const SignedError&, const SignedError&) = default;
};

template <typename T>
using Verified = std::expected<T, SignedError>;

struct VerifiedBinding {
    PublicKey identity_key{};
    std::uint64_t expires_at = 0;
    std::uint32_t partner_id = 0;
    std::uint32_t device_kind = 0;
    friend bool operator==(const VerifiedBinding&, const VerifiedBinding&) = default;
};

// Checks a root-signed server key envelope and that its key may serve
// `purpose` (every bit of it) at `now` (unix seconds).
Verified<ServerKeyCert> verify_server_key(const Signed& envelope, const PublicKey& root_key,
                                          std::uint32_t purpose, std::uint64_t now);
// Whether the binding has expired is the caller's decision.
Verified<VerifiedBinding> verify_binding(const Signed& envelope, const PublicKey& root_key, std::uint64_t now);
// Matching the grant against a session is the caller's work.
Verified<AccountGrant> verify_grant(const Signed& envelope, const PublicKey& root_key, std::uint64_t now);

}  // namespace bv::crypto
