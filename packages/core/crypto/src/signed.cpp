/*
 * Encodes, decodes and checks signed envelopes and the three records they carry: server key
 * certificates, bindings and account grants. A binding or grant is checked from the root
 * downwards: verify_chain has verify_server_key check the certificate in the envelope's signer
 * against the root key, and the certified key then checks the envelope itself. A payload is
 * decoded only after its signature has passed, and its fields and times are judged last. The
 * checks keep no state; the caller supplies the root key and the current time.
 */
#include <bv/crypto/constants.hpp>
#include <bv/crypto/signed.hpp>

#include <algorithm>
#include <limits>

namespace bv::crypto {

using base::DecodeStatus;
using base::ProtoKey;
using base::ProtoReader;
using base::ProtoWriter;

// ---- Signed as a value ----------------------------------------------------
// Chains are walked in loops rather than by recursion, so a long hand-built
// chain cannot exhaust the stack.

Signed::Signed(const Signed& other) : payload(other.payload), key_id(other.key_id), signature(other.signature) {
    // `to` trails one link behind: each round builds a node without a signer and hangs it on the
    // end of the new chain.
    Signed* to = this;
    for (const Signed* from = other.signer.get(); from; from = from->signer.get()) {
        to->signer = std::make_unique<Signed>(from->payload, from->key_id, from->signature);
        to = to->signer.get();
    }
}

Signed& Signed::operator=(const Signed& other) {
    // The full copy is made before anything in this object changes, so assigning from a link of
    // the object's own chain works, and a failed allocation leaves the old value intact. The
    // temporary then selects the move assignment.
    if (this != &other) *this = Signed(other);
    return *this;
}

Signed::~Signed() {
    // Each node's signer is moved out before that node is deleted, so the nested destructor call
    // finds an empty signer and returns at once.
    std::unique_ptr<Signed> next = std::move(signer);
    while (next) next = std::move(next->signer);
}

bool operator==(const Signed& a, const Signed& b) {
    const Signed* x = &a;
    const Signed* y = &b;
    for (;;) {
        if (x->payload != y->payload || x->key_id != y->key_id || x->signature != y->signature) return false;
        // When either chain ends here, the two are equal only if both end at the same link.
        if (!x->signer || !y->signer) return !x->signer && !y->signer;
        x = x->signer.get();
        y = y->signer.get();
    }
}

// ---- wire form --------------------------------------------------------------

void write_signed_fields(ProtoWriter& out, const Signed& envelope) {
    // The field numbers must stay in step with merge_signed. Field 4 is written only when there is
    // a signer, so its absence on the wire means the end of the chain.
    out.bytes_field(1, envelope.payload);
    out.uint_field(2, envelope.key_id);
    out.bytes_field(3, envelope.signature);
    if (envelope.signer)
        out.message_field(4, [&](ProtoWriter& w) { write_signed_fields(w, *envelope.signer); });
}

// Fields are merged into whatever the envelope already holds. Returning nullopt tells
// for_each_field that the field number is not handled here.
DecodeStatus merge_signed(ProtoReader& in, Signed& envelope) {
    return in.for_each_field([&](ProtoKey key) -> std::optional<DecodeStatus> {
        switch (key.field) {
            case 1: return in.read(envelope.payload);
            case 2: return in.read(envelope.key_id);
            case 3: return in.read(envelope.signature);
            case 4: {
                auto inner = in.nested("Signed");
                if (!inner) return std::unexpected(inner.error());
                // A signer is created only for the first field 4. If the field occurs again, its
                // content is merged into the same signer, as protobuf does for repeated
                // occurrences of a single message field.
                if (!envelope.signer) envelope.signer = std::make_unique<Signed>();
                return merge_signed(*inner, *envelope.signer);
            }
            default: return std::nullopt;
        }
    });
}

namespace {

// Starts from a default record, so a field absent from the input keeps its default and no error is
// raised. Required values therefore have to be checked after decoding, as the verify functions
// below do.
template <typename Record, typename Merge>
base::Decoded<Record> decode_record(ByteView bytes, std::string_view name, Merge merge) {
    Record record;
    ProtoReader in(bytes, name);
    if (auto ok = merge(in, record); !ok) return std::unexpected(ok.error());
    return record;
}

}  // namespace

Bytes encode_signed(const Signed& envelope) {
    return base::proto_encode([&](ProtoWriter& w) { write_signed_fields(w, envelope); });
}

base::Decoded<Signed> decode_signed(ByteView bytes) { return decode_record<Signed>(bytes, "Signed", merge_signed); }

// The numbers here and in the decoder's switch form one contract. Signatures cover the encoded
// payload bytes, so renumbering a field would make records that are already signed decode
// differently while their signatures still match.
Bytes encode_server_key_cert(const ServerKeyCert& r) {
    return base::proto_encode([&](ProtoWriter& w) {
        w.uint_field(1, r.key_id);
        w.bytes_field(2, r.public_key);
        w.uint_field(3, r.purposes);
        w.uint_field(4, r.not_before);
        w.uint_field(5, r.not_after);
    });
}

base::Decoded<ServerKeyCert> decode_server_key_cert(ByteView bytes) {
    return decode_record<ServerKeyCert>(bytes, "ServerKeyCert", [](ProtoReader& in, ServerKeyCert& r) {
        // The reader itself is not told which fields are required or how long a key is;
        // verify_server_key checks that afterwards.
        return in.for_each_field([&](ProtoKey key) -> std::optional<DecodeStatus> {
            switch (key.field) {
                case 1: return in.read(r.key_id);
                case 2: return in.read(r.public_key);
                case 3: return in.read(r.purposes);
                case 4: return in.read(r.not_before);
                case 5: return in.read(r.not_after);
                default: return std::nullopt;
            }
        });
    });
}

Bytes encode_binding_record(const BindingRecord& r) {
    return base::proto_encode([&](ProtoWriter& w) {
        w.uint_field(1, r.partner_id);
        w.bytes_field(2, r.identity_key);
        w.uint_field(3, r.device_kind);
        w.uint_field(4, r.issued_at);
        w.uint_field(5, r.expires_at);
    });
}

base::Decoded<BindingRecord> decode_binding_record(ByteView bytes) {
    return decode_record<BindingRecord>(bytes, "BindingRecord", [](ProtoReader& in, BindingRecord& r) {
        // identity_key is accepted at whatever length it arrives in; verify_binding insists on 32
        // bytes.
        return in.for_each_field([&](ProtoKey key) -> std::optional<DecodeStatus> {
            switch (key.field) {
                case 1: return in.read(r.partner_id);
                case 2: return in.read(r.identity_key);
                case 3: return in.read(r.device_kind);
                case 4: return in.read(r.issued_at);
                case 5: return in.read(r.expires_at);
                default: return std::nullopt;
            }
        });
    });
}

// Both identity keys, the nonce and the auth binding are written as they stand, without a length
// check. verify_grant refuses other sizes on the receiving side.
Bytes encode_account_grant(const AccountGrant& r) {
    return base::proto_encode([&](ProtoWriter& w) {
        w.bytes_field(1, r.controller_identity_key);
        w.uint_field(2, r.target_partner_id);
        w.bytes_field(3, r.target_identity_key);
        w.uint_field(4, r.account_id);
        w.uint_field(5, r.permissions);
        w.uint_field(6, r.issued_at);
        w.uint_field(7, r.expires_at);
        w.bytes_field(8, r.nonce);
        w.bytes_field(9, r.auth_binding);
        w.string_field(10, r.account_name);
    });
}

base::Decoded<AccountGrant> decode_account_grant(ByteView bytes) {
    return decode_record<AccountGrant>(bytes, "AccountGrant", [](ProtoReader& in, AccountGrant& r) {
        return in.for_each_field([&](ProtoKey key) -> std::optional<DecodeStatus> {
            switch (key.field) {
                case 1: return in.read(r.controller_identity_key);
                case 2: return in.read(r.target_partner_id);
                case 3: return in.read(r.target_identity_key);
                case 4: return in.read(r.account_id);
                case 5: return in.read(r.permissions);
                case 6: return in.read(r.issued_at);
                case 7: return in.read(r.expires_at);
                case 8: return in.read(r.nonce);
                case 9: return in.read(r.auth_binding);
                case 10: return in.read(r.account_name);
                default: return std::nullopt;
            }
        });
    });
}

// ---- checks -----------------------------------------------------------------

std::string SignedError::display() const {
    static constexpr std::string_view names[] = {"Signature", "Format", "Chain", "Purpose", "Time"};
    // The kind's numeric value is the index, so the names must follow the order of the
    // enumerators, and a new kind needs a name here as well.
    std::string text(names[static_cast<int>(kind)]);
    if (!subject.empty()) {
        text += ": ";
        text += subject;
    }
    return text;
}

namespace {

using Kind = SignedError::Kind;

std::unexpected<SignedError> fail(Kind kind, std::string_view subject = {}) {
    return std::unexpected(SignedError{kind, subject});
}

// Stops at the largest value where a plain sum would wrap. With a time 10 below the maximum and a
// skew of 86400, wrapping would give a tiny number and turn the comparison round.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t server_key_max_lifetime = 7'776'000;  // 90 days
// Seconds by which the two clocks may disagree, here one day, applied at both ends of the validity
// period.
constexpr std::uint64_t server_key_skew = 86'400;
constexpr std::uint64_t binding_max_lifetime = 1'209'600;  // 14 days
constexpr std::uint64_t binding_skew = 86'400;
// A grant lives for a minute at most, yet the skew below is twice that, so the period in which it
// is accepted is mostly clock tolerance.
constexpr std::uint64_t grant_max_lifetime = 60;
constexpr std::uint64_t grant_skew = 120;
// Counted in Unicode scalar values, not bytes: 64 two-byte letters take 128 bytes and still pass.
constexpr std::size_t account_name_max = 64;

// The label is part of what is verified, so a signature made for one kind of record does not pass
// as another kind.
bool verify(ByteView key, std::string_view label, const Signed& envelope) {
    return verify_labeled(key, base::as_bytes(label), envelope.payload, envelope.signature);
}

// Wording for the two chain failures that differ between bindings and grants, so that verify_chain
// can serve both.
struct Subjects {
    std::string_view no_signer;
    std::string_view root_signed;
};

// Steps shared by bindings and grants: the envelope is signed by a server
// key whose root-signed certificate travels along and allows `purpose`.
Verified<ServerKeyCert> verify_chain(const Signed& envelope, const PublicKey& root_key, std::uint32_t purpose,
                                     std::uint64_t now, Subjects subjects) {
    if (!envelope.signer) return fail(Kind::Chain, subjects.no_signer);
    // Key id 0 stands for the root, as verify_server_key requires for certificates. The root signs
    // certificates only, so a binding or grant claiming it is refused.
    if (envelope.key_id == 0) return fail(Kind::Chain, subjects.root_signed);
    auto cert = verify_server_key(*envelope.signer, root_key, purpose, now);
    if (!cert) return cert;
    // The envelope must name the very key that its certificate describes. With key id 5 in the
    // envelope and 6 in the certificate the chain is refused, before the certified key is used on
    // the payload.
    if (envelope.key_id != cert->key_id) return fail(Kind::Chain, "key id differs from the server key certificate");
    return cert;
}

}  // namespace

Verified<ServerKeyCert> verify_server_key(const Signed& envelope, const PublicKey& root_key, std::uint32_t purpose,
                                          std::uint64_t now) {
    // The chain ends here: a certificate that brings a signer of its own is refused, which limits
    // a valid binding or grant to exactly one certificate below the root.
    if (envelope.signer || envelope.key_id != 0) return fail(Kind::Chain, "a server key must be signed by the root");
    if (!verify(root_key, constants::server_key_label, envelope)) return fail(Kind::Signature, "server key");
    auto cert = decode_server_key_cert(envelope.payload);
    if (!cert) return fail(Kind::Format, "ServerKeyCert");
    // Key id 0 is reserved for the root, so no certificate may claim it.
    if (cert->key_id == 0 || cert->public_key.size() != 32) return fail(Kind::Format, "ServerKeyCert key");
    // Every requested bit must be present. Purposes 3 satisfy a request for 2, since 3 & 2 is 2,
    // while purposes 1 give 0 and fail.
    if ((cert->purposes & purpose) != purpose) return fail(Kind::Purpose);
    // The order test comes first because the values are unsigned: with the end before the start,
    // the subtraction would wrap to a huge number. A span of exactly 7776000 seconds still passes.
    if (cert->not_before >= cert->not_after || cert->not_after - cert->not_before > server_key_max_lifetime)
        return fail(Kind::Time, "server key lifetime");
    // The skew is added to the later-looking side instead of subtracted from the other, which
    // could drop below zero. For not_before 1000000 the certificate is accepted from now = 913600
    // on.
    if (saturating_add(now, server_key_skew) < cert->not_before ||
        saturating_add(cert->not_after, server_key_skew) < now)
        return fail(Kind::Time, "server key");
    return std::move(*cert);
}

// Returns the binding's fields in fixed form once chain, signature, format and times have passed.
// The certificate serves the check only and is not handed out.
Verified<VerifiedBinding> verify_binding(const Signed& envelope, const PublicKey& root_key, std::uint64_t now) {
    auto cert = verify_chain(envelope, root_key, purpose_bindings, now,
                             {"a binding needs its server key certificate", "the root does not sign bindings"});
    if (!cert) return std::unexpected(cert.error());
    if (!verify(cert->public_key, constants::binding_label, envelope)) return fail(Kind::Signature, "binding");
    auto record = decode_binding_record(envelope.payload);
    if (!record) return fail(Kind::Format, "BindingRecord");
    // The copy into the result below has no bounds check, so the length is settled here.
    if (record->identity_key.size() != 32) return fail(Kind::Format, "identity key");
    if (record->issued_at >= record->expires_at || record->expires_at - record->issued_at > binding_max_lifetime)
        return fail(Kind::Time, "binding lifetime");
    // Only the issue time is compared with `now`. The end of the binding is passed on in
    // expires_at, where the caller can read it.
    if (saturating_add(now, binding_skew) < record->issued_at) return fail(Kind::Time, "binding issued in the future");
    VerifiedBinding out;
    std::ranges::copy(record->identity_key, out.identity_key.begin());
    out.expires_at = record->expires_at;
    out.partner_id = record->partner_id;
    out.device_kind = record->device_kind;
    return out;
}

// Takes the same path as verify_binding but compares both ends of the grant's life with `now`, and
// returns the whole decoded record.
Verified<AccountGrant> verify_grant(const Signed& envelope, const PublicKey& root_key, std::uint64_t now) {
    auto cert = verify_chain(envelope, root_key, purpose_grants, now,
                             {"needs its server key certificate", "the root does not sign grants"});
    if (!cert) return std::unexpected(cert.error());
    // Checked with the key from the certificate, not the root key, so verify_chain has to succeed
    // first.
    if (!verify(cert->public_key, constants::grant_label, envelope)) return fail(Kind::Signature, "grant");
    auto grant = decode_account_grant(envelope.payload);
    if (!grant) return fail(Kind::Format, "AccountGrant");
    // Decoding already refused invalid UTF-8, so the count is present.
    auto name_length = base::utf8_scalar_count(grant->account_name);
    if (grant->controller_identity_key.size() != 32 || grant->target_identity_key.size() != 32 ||
        grant->nonce.size() != 16 || grant->auth_binding.size() != 32 || !name_length ||
        *name_length > account_name_max)
        return fail(Kind::Format, "AccountGrant fields");
    // As with certificates, the order test guards the unsigned subtraction after it.
    if (grant->issued_at >= grant->expires_at || grant->expires_at - grant->issued_at > grant_max_lifetime)
        return fail(Kind::Time, "grant lifetime");
    if (saturating_add(now, grant_skew) < grant->issued_at) return fail(Kind::Time, "grant issued in the future");
    // A grant issued at 1000 and expiring at 1060 is accepted for `now` from 880 to 1180, both
    // included.
    if (saturating_add(grant->expires_at, grant_skew) < now) return fail(Kind::Time, "grant expired");
    return std::move(*grant);
}

}  // namespace bv::crypto
