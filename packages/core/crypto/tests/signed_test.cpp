/*
 * Tests signed envelopes from their bytes up to the verified records inside them. The chain runs
 * from the root key, which signs a server key certificate, to the server key, which signs bindings
 * and grants that carry the certificate envelope as their signer. The wire tests need no real
 * signatures; the tests on the SignedRecords fixture build properly signed envelopes and change
 * one thing at a time. Because each expected error names a kind and a subject, the tests also fix
 * the order of the checks. Time limits are tested on both sides of the last accepted second.
 */
#include "support/records.hpp"

#include <bv/crypto/constants.hpp>
#include <bv/crypto/signed.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace bv::crypto;
using namespace bv::crypto::testing;
using bv::base::from_hex;
using bv::base::to_hex;
using Kind = SignedError::Kind;

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t now = test_not_before + 110;  // within every sample's lifetime

SignedError error(Kind kind, std::string_view subject = {}) { return {kind, subject}; }

// The ASSERT keeps error() from being called on a result that succeeded. It returns from this
// helper alone, so a loop over cases goes on to the next one; `what` then tells which case failed.
template <typename T>
void expect_error(const Verified<T>& result, const SignedError& expected, const char* what = "") {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(), expected) << what << ": " << result.error().display();
}

// googletest builds a new fixture for each test, so every test has an authority of its own and
// changes cannot leak from one to the next.
class SignedRecords : public ::testing::Test {
protected:
    TestAuthority authority = TestAuthority::create();

    // A server key envelope with the certificate changed by `edit`.
    Signed server_key_with(const std::function<void(ServerKeyCert&)>& edit) {
        // Edits a copy, so authority.cert keeps its values, and signs after the edit. The
        // signature is therefore valid and a refusal must come from the changed field. Key id 0
        // and no signer mark an envelope signed by the root.
        ServerKeyCert cert = authority.cert;
        edit(cert);
        return sign_payload(authority.root, constants::server_key_label, encode_server_key_cert(cert), 0);
    }
    // A binding signed by the server key under a certificate changed by `edit`.
    Signed binding_with_cert(const BindingRecord& record, const std::function<void(ServerKeyCert&)>& edit) {
        // The outer envelope keeps the key id of the unedited certificate and is signed by the
        // matching server key. An edit that leaves the key id and public key alone thus affects
        // just the checks on the certificate.
        Signed signer = server_key_with(edit);
        return sign_payload(authority.server, constants::binding_label, encode_binding_record(record),
                            authority.cert.key_id, &signer);
    }
    // The grant counterpart of binding_with_cert, with the grant label and encoding.
    Signed grant_with_cert(const AccountGrant& record, const std::function<void(ServerKeyCert&)>& edit) {
        Signed signer = server_key_with(edit);
        return sign_payload(authority.server, constants::grant_label, encode_account_grant(record),
                            authority.cert.key_id, &signer);
    }
    // The edit comes before signing, so the checks on the grant's fields are reached with a valid
    // signature.
    Signed grant_with(const std::function<void(AccountGrant&)>& edit) {
        AccountGrant g = sample_grant();
        edit(g);
        return authority.sign_grant(g);
    }
};

// ---- wire form --------------------------------------------------------------

TEST(SignedWire, EnvelopeWithSignerRoundTrips) {
    // The signatures are filler bytes, since decoding does not verify them.
    Signed inner({0x01, 0x02}, 0, Bytes(64, 0xAA));
    Signed outer({0x03}, 7, Bytes(64, 0xBB), std::make_unique<Signed>(inner));
    Bytes bytes = encode_signed(outer);
    // 0a is field 1 with a length, 01 the length and 03 the payload; 10 is field 2 as a varint and
    // 07 the key id. This fixes the field numbers and their order, which a round trip alone would
    // not notice.
    EXPECT_EQ(to_hex(bytes).substr(0, 10), "0a01031007");
    auto back = decode_signed(bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, outer);
    ASSERT_TRUE(back->signer);
    EXPECT_EQ(*back->signer, inner);
    EXPECT_FALSE(back->signer->signer);
}

// An envelope owns its signer through a unique_ptr, so a copy must duplicate the signer and
// equality must look inside it. Changing the signer of b would otherwise show up in a, or two
// equal chains would compare as different because of their addresses.
TEST(SignedWire, CopiesAreDeepAndCompareByValue) {
    Signed a({0x01}, 3, {0x02}, std::make_unique<Signed>(Bytes{0x04}, 0, Bytes{0x05}));
    Signed b = a;
    EXPECT_EQ(a, b);
    b.signer->payload = {0x06};
    EXPECT_NE(a, b);
    EXPECT_EQ(a.signer->payload, (Bytes{0x04}));
    b = a;
    EXPECT_EQ(a, b);
    // An envelope without a signer differs from one that has a signer, even when the other fields
    // agree.
    EXPECT_NE(a, Signed({0x01}, 3, {0x02}));
}

// A tag is the field number times 8 plus the wire type. 08 is field 1 as a varint where bytes are
// expected, 12 is field 2 with a length where a varint is expected, and 15 is field 2 as four
// fixed bytes. The field number in the error must be that of the tag.
TEST(SignedWire, FieldsNeedTheirWireTypes) {
    struct Case {
        const char* hex;
        std::uint32_t field;
    } cases[] = {{"0801", 1}, {"1200", 2}, {"1801", 3}, {"2001", 4}, {"1500000000", 2}};
    for (const auto& c : cases) {
        auto result = decode_signed(*from_hex(c.hex));
        ASSERT_FALSE(result) << c.hex;
        EXPECT_EQ(result.error(), (bv::base::DecodeError{"wrong wire type", "Signed", c.field})) << c.hex;
    }
}

// 28 00 is field 5 as a varint and 31 is field 6 with eight fixed bytes; both are skipped, on
// either side of the signature. The key id ffffffff1f carries 4 times 7 bits plus 5 more, 33 one
// bits in total, of which the low 32 remain.
TEST(SignedWire, UnknownFieldsAreSkippedAndKeyIdKeepsLow32Bits) {
    auto result = decode_signed(*from_hex("2800" "1a0101" "31" "0102030405060708" "10ffffffff1f"));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->signature, (Bytes{0x01}));
    EXPECT_EQ(result->key_id, 0xFFFFFFFFu);
}

// `signers` envelopes nested below the outermost one.
Bytes signer_chain(int signers) {
    // Walks down the chain and hangs a new envelope below the current one. Each signer is
    // allocated separately, so `at` stays valid while the chain grows. With 0 signers the result
    // is a single envelope.
    Signed top({0x01}, 1, {0x02});
    Signed* at = &top;
    for (int i = 0; i < signers; ++i) {
        at->signer = std::make_unique<Signed>(Bytes{0x01}, 1, Bytes{0x02});
        at = at->signer.get();
    }
    return encode_signed(top);
}

// The outermost envelope does not count as a level: 100 signers below it decode, which makes 101
// envelopes, and one more is refused.
TEST(SignedWire, SignerChainIsLimitedByTheNestingLimit) {
    auto deepest = decode_signed(signer_chain(100));
    ASSERT_TRUE(deepest) << deepest.error().display();
    auto beyond = decode_signed(signer_chain(101));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().what, "nesting deeper than 100 levels");
    EXPECT_EQ(beyond.error().message, "Signed");
}

// Encoding and decoding do not apply the rules of verification: this certificate's lifetime runs
// almost to the end of the 64-bit range and still round-trips. Zero numbers and empty fields are
// left out, so a default record encodes to no bytes.
TEST(SignedWire, RecordsRoundTrip) {
    ServerKeyCert cert{9, Bytes(32, 0x11), 3, 1, max_u64};
    EXPECT_EQ(decode_server_key_cert(encode_server_key_cert(cert)), cert);
    BindingRecord binding = sample_binding();
    EXPECT_EQ(decode_binding_record(encode_binding_record(binding)), binding);
    AccountGrant grant = sample_grant();
    grant.account_name = "Zoë 名前";
    EXPECT_EQ(decode_account_grant(encode_account_grant(grant)), grant);
    EXPECT_EQ(to_hex(encode_binding_record(BindingRecord{})), "");
}

// ---- verify_server_key ------------------------------------------------------

TEST_F(SignedRecords, ServerKeyOfTheRootPasses) {
    auto cert = verify_server_key(authority.server_key_envelope(), authority.root_key(), purpose_bindings, now);
    ASSERT_TRUE(cert) << cert.error().display();
    EXPECT_EQ(*cert, authority.cert);
}

// The first envelope has a signature of zero bytes and would end in a signature error if that were
// checked first. Expecting Chain shows that its form is judged earlier. The second is properly
// signed with key id 0, so its extra signer alone causes the refusal.
TEST_F(SignedRecords, ServerKeyWithKeyIdButNoSignerIsRefusedBeforeItsSignature) {
    Signed envelope(encode_server_key_cert(authority.cert), 7, Bytes(64, 0x00));
    expect_error(verify_server_key(envelope, authority.root_key(), 1, now),
                 error(Kind::Chain, "a server key must be signed by the root"));
    Signed with_signer = authority.server_key_envelope();
    with_signer.signer = std::make_unique<Signed>(authority.server_key_envelope());
    expect_error(verify_server_key(with_signer, authority.root_key(), 1, now),
                 error(Kind::Chain, "a server key must be signed by the root"));
}

// The cases that edit the certificate are signed again by the root and so get past the signature
// check. The longest lifetime is 90 days, 90 * 86400 = 7776000 seconds. The payload 0x0F is a tag
// for field 1 with wire type 7, which does not exist.
TEST_F(SignedRecords, ServerKeyFailures) {
    const Bytes payload = encode_server_key_cert(authority.cert);
    struct Case {
        const char* name;
        Signed envelope;
        SignedError expected;
    } cases[] = {
        {"signed by another key", sign_payload(authority.server, constants::server_key_label, payload, 0),
         error(Kind::Signature, "server key")},
        {"signed under another label", sign_payload(authority.root, constants::binding_label, payload, 0),
         error(Kind::Signature, "server key")},
        {"undecodable payload", sign_payload(authority.root, constants::server_key_label, {0x0F}, 0),
         error(Kind::Format, "ServerKeyCert")},
        {"key id 0", server_key_with([](auto& c) { c.key_id = 0; }), error(Kind::Format, "ServerKeyCert key")},
        {"short key", server_key_with([](auto& c) { c.public_key.pop_back(); }),
         error(Kind::Format, "ServerKeyCert key")},
        {"no purposes", server_key_with([](auto& c) { c.purposes = 0; }), error(Kind::Purpose)},
        {"empty lifetime", server_key_with([](auto& c) { c.not_after = c.not_before; }),
         error(Kind::Time, "server key lifetime")},
        {"reversed lifetime", server_key_with([](auto& c) { c.not_after = c.not_before - 1; }),
         error(Kind::Time, "server key lifetime")},
        {"lifetime 7776001", server_key_with([](auto& c) { c.not_after = c.not_before + 7'776'001; }),
         error(Kind::Time, "server key lifetime")},
        {"lifetime 7776000 but later", server_key_with([](auto& c) {
             // Begins one second beyond the allowed day of skew, with the longest permitted
             // lifetime. The error must then name the server key and not its lifetime, which tells
             // the two time checks apart.
             c.not_before = now + 86'401;
             c.not_after = c.not_before + 7'776'000;
         }),
         error(Kind::Time, "server key")},
    };
    for (const auto& c : cases)
        expect_error(verify_server_key(c.envelope, authority.root_key(), purpose_bindings, now), c.expected, c.name);
}

// The limit itself is allowed; 7776001 seconds, one more, is among the failures above.
TEST_F(SignedRecords, ServerKeyLifetimeOfNinetyDaysPasses) {
    auto envelope = server_key_with([](auto& c) { c.not_after = c.not_before + 7'776'000; });
    EXPECT_TRUE(verify_server_key(envelope, authority.root_key(), purpose_bindings, now));
}

// For a certificate valid from t to t + 1000, the accepted times run from t - 86400 to t + 87400,
// both ends included. The short lifetime lets one envelope serve both edges.
TEST_F(SignedRecords, ServerKeyValidityAllowsOneDayOfSkewOnBothSides) {
    const std::uint64_t t = test_not_before;
    auto envelope = server_key_with([&](auto& c) { c.not_after = t + 1000; });
    struct Case {
        std::uint64_t now;
        bool passes;
    } cases[] = {{t - 86'401, false}, {t - 86'400, true}, {t + 1000 + 86'400, true}, {t + 1000 + 86'401, false}};
    for (const auto& c : cases) {
        auto result = verify_server_key(envelope, authority.root_key(), purpose_bindings, c.now);
        EXPECT_EQ(result.has_value(), c.passes) << c.now - t;
        if (!c.passes) expect_error(result, error(Kind::Time, "server key"));
    }
}

// The end plus a day of skew does not fit in 64 bits. Wrapped around, max_u64 + 86400 would be
// 86399 and the certificate would count as long expired; held at the maximum, it passes. The other
// two calls check that the early edge is still exact near the top of the range.
TEST_F(SignedRecords, ServerKeyTimeAdditionsSaturate) {
    auto late = server_key_with([](auto& c) {
        c.not_before = max_u64 - 1000;
        c.not_after = max_u64;
    });
    EXPECT_TRUE(verify_server_key(late, authority.root_key(), purpose_bindings, max_u64));
    EXPECT_TRUE(verify_server_key(late, authority.root_key(), purpose_bindings, max_u64 - 1000 - 86'400));
    expect_error(verify_server_key(late, authority.root_key(), purpose_bindings, max_u64 - 1000 - 86'401),
                 error(Kind::Time, "server key"));
}

// Having one of the required bits is not enough: a certificate for bindings fails for 3, which
// asks for both purposes at once.
TEST_F(SignedRecords, ServerKeyPurposeNeedsEveryRequiredBit) {
    auto bindings_only = server_key_with([](auto& c) { c.purposes = purpose_bindings; });
    EXPECT_TRUE(verify_server_key(bindings_only, authority.root_key(), purpose_bindings, now));
    expect_error(verify_server_key(bindings_only, authority.root_key(), purpose_grants, now), error(Kind::Purpose));
    expect_error(verify_server_key(bindings_only, authority.root_key(), 3, now), error(Kind::Purpose));
}

// ---- verify_binding ---------------------------------------------------------

TEST_F(SignedRecords, BindingPassesWithItsFields) {
    // The device kind is set explicitly, so that the last comparison checks a value chosen here
    // and carried through the result.
    BindingRecord record = sample_binding();
    record.device_kind = 2;
    auto result = verify_binding(authority.sign_binding(record), authority.root_key(), now);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(std::ranges::equal(result->identity_key, record.identity_key));
    EXPECT_EQ(result->expires_at, record.expires_at);
    EXPECT_EQ(result->partner_id, record.partner_id);
    EXPECT_EQ(result->device_kind, 2u);
}

// Three envelopes are altered after signing, by removing the signer or changing the key id, and
// are refused for their chain. In the others the record, certificate, key or label is chosen
// before signing. The longest binding lifetime is 14 days, 14 * 86400 = 1209600 seconds.
TEST_F(SignedRecords, BindingFailures) {
    const BindingRecord record = sample_binding();
    // Changes a copy of the sample record and then signs it, so one case does not affect the next
    // and the signature holds.
    auto with = [&](const std::function<void(BindingRecord&)>& edit) {
        BindingRecord r = record;
        edit(r);
        return authority.sign_binding(r);
    };
    Signed no_signer = authority.sign_binding(record);
    no_signer.signer.reset();
    Signed root_key_id = authority.sign_binding(record);
    root_key_id.key_id = 0;
    Signed other_key_id = authority.sign_binding(record);
    other_key_id.key_id = 8;
    Signed signer = authority.server_key_envelope();

    struct Case {
        const char* name;
        Signed envelope;
        SignedError expected;
    } cases[] = {
        {"no signer", no_signer, error(Kind::Chain, "a binding needs its server key certificate")},
        {"key id 0", root_key_id, error(Kind::Chain, "the root does not sign bindings")},
        {"grants-only server key", binding_with_cert(record, [](auto& c) { c.purposes = purpose_grants; }),
         error(Kind::Purpose)},
        {"expired server key", binding_with_cert(record, [](auto& c) {
             // The certificate ran for 3599 seconds and ended one second more than a day ago. Its
             // lifetime is valid in itself, so the refusal comes from the current time.
             c.not_before = now - 90'000;
             c.not_after = now - 86'401;
         }),
         error(Kind::Time, "server key")},
        {"key id differs", other_key_id, error(Kind::Chain, "key id differs from the server key certificate")},
        {"signed by the root",
         sign_payload(authority.root, constants::binding_label, encode_binding_record(record), 7, &signer),
         error(Kind::Signature, "binding")},
        {"signed as a grant",
         sign_payload(authority.server, constants::grant_label, encode_binding_record(record), 7, &signer),
         error(Kind::Signature, "binding")},
        {"undecodable", sign_payload(authority.server, constants::binding_label, {0x08}, 7, &signer),
         error(Kind::Format, "BindingRecord")},
        {"short identity key", with([](auto& r) { r.identity_key.resize(31); }), error(Kind::Format, "identity key")},
        {"empty lifetime", with([](auto& r) { r.expires_at = r.issued_at; }), error(Kind::Time, "binding lifetime")},
        {"lifetime 1209601", with([](auto& r) { r.expires_at = r.issued_at + 1'209'601; }),
         error(Kind::Time, "binding lifetime")},
        {"issued 86401 ahead", with([](auto& r) {
             // One second beyond the allowed day. The expiry moves along with the issue time, as
             // the lifetime check would otherwise fail in its place.
             r.issued_at = now + 86'401;
             r.expires_at = r.issued_at + 10;
         }),
         error(Kind::Time, "binding issued in the future")},
    };
    for (const auto& c : cases) expect_error(verify_binding(c.envelope, authority.root_key(), now), c.expected, c.name);
}

// verify_binding does not compare expires_at with the current time: the first record ended 999000
// seconds ago and still passes. A caller that needs a current binding has to test the returned
// expires_at itself. The other two cases are the last accepted lifetime and issue time.
TEST_F(SignedRecords, BindingExpiryIsLeftToTheCaller) {
    auto past = [](std::uint64_t issued_at, std::uint64_t lifetime) {
        BindingRecord r = sample_binding(issued_at);
        r.expires_at = issued_at + lifetime;
        return r;
    };
    struct Case {
        const char* name;
        BindingRecord record;
    } cases[] = {
        {"long expired", past(now - 1'000'000, 1000)},
        {"lifetime 1209600", past(now - 10, 1'209'600)},
        {"issued 86400 ahead", past(now + 86'400, 1)},
    };
    for (const auto& c : cases) {
        auto result = verify_binding(authority.sign_binding(c.record), authority.root_key(), now);
        EXPECT_TRUE(result) << c.name << ": " << result.error().display();
    }
}

// The changed payloads of the binding and the grant are first shown to decode. The refusal must
// then come from the signature, which has to cover the payload bytes as they were sent.
TEST_F(SignedRecords, ChangedPayloadFailsTheSignatureEvenWhenItDecodes) {
    Signed binding = authority.sign_binding(sample_binding());
    binding.payload.back() ^= 0x01;  // the last byte of expires_at
    ASSERT_TRUE(decode_binding_record(binding.payload));
    expect_error(verify_binding(binding, authority.root_key(), now), error(Kind::Signature, "binding"));

    Signed grant = authority.sign_grant(sample_grant());
    grant.payload.back() ^= 0x20;  // the last letter of the account name in capitals
    ASSERT_TRUE(decode_account_grant(grant.payload));
    expect_error(verify_grant(grant, authority.root_key(), now), error(Kind::Signature, "grant"));

    Signed server_key = authority.server_key_envelope();
    server_key.payload.back() ^= 0x01;
    expect_error(verify_server_key(server_key, authority.root_key(), 1, now), error(Kind::Signature, "server key"));
}

// The binding and its certificate fit together, but the root differs. The subject is "server key"
// because the chain is checked from the root downwards and stops at the first link.
TEST_F(SignedRecords, AnotherRootRefusesTheChain) {
    TestAuthority other = TestAuthority::create();
    expect_error(verify_binding(authority.sign_binding(sample_binding()), other.root_key(), now),
                 error(Kind::Signature, "server key"));
}

// ---- verify_grant -----------------------------------------------------------

TEST_F(SignedRecords, GrantPassesAsSigned) {
    // The whole grant is returned, so it can be compared as one value, whereas the binding test
    // goes field by field.
    AccountGrant grant = sample_grant();
    auto result = verify_grant(authority.sign_grant(grant), authority.root_key(), now);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, grant);
}

// Follows the binding cases with the tighter limits of a grant: a lifetime of at most 60 seconds
// and 120 seconds of skew. Wrong sizes share one error for all fields. A name that is not UTF-8
// fails earlier, in decoding, which is why its subject is "AccountGrant" and not "AccountGrant
// fields".
TEST_F(SignedRecords, GrantFailures) {
    const AccountGrant grant = sample_grant();
    Signed no_signer = authority.sign_grant(grant);
    no_signer.signer.reset();
    Signed root_key_id = authority.sign_grant(grant);
    root_key_id.key_id = 0;
    Signed other_key_id = authority.sign_grant(grant);
    other_key_id.key_id = 1;
    Signed signer = authority.server_key_envelope();
    const SignedError fields = error(Kind::Format, "AccountGrant fields");

    struct Case {
        const char* name;
        Signed envelope;
        SignedError expected;
    } cases[] = {
        {"no signer", no_signer, error(Kind::Chain, "needs its server key certificate")},
        {"key id 0", root_key_id, error(Kind::Chain, "the root does not sign grants")},
        {"bindings-only server key", grant_with_cert(grant, [](auto& c) { c.purposes = purpose_bindings; }),
         error(Kind::Purpose)},
        {"key id differs", other_key_id, error(Kind::Chain, "key id differs from the server key certificate")},
        {"signed as a binding",
         sign_payload(authority.server, constants::binding_label, encode_account_grant(grant), 7, &signer),
         error(Kind::Signature, "grant")},
        {"name not UTF-8", grant_with([](auto& g) { g.account_name = "\xC0\x80"; }), error(Kind::Format, "AccountGrant")},
        {"short controller key", grant_with([](auto& g) { g.controller_identity_key.resize(31); }), fields},
        {"long target key", grant_with([](auto& g) { g.target_identity_key.resize(33); }), fields},
        {"short nonce", grant_with([](auto& g) { g.nonce.resize(15); }), fields},
        {"no channel binding", grant_with([](auto& g) { g.auth_binding.clear(); }), fields},
        {"name of 65 letters", grant_with([](auto& g) { g.account_name = std::string(65, 'a'); }), fields},
        {"sizes before times", grant_with([](auto& g) {
             // Both the nonce and the lifetime are wrong here; getting the fields error shows that
             // sizes are checked before times.
             g.nonce.clear();
             g.expires_at = g.issued_at;
         }),
         fields},
        {"empty lifetime", grant_with([](auto& g) { g.expires_at = g.issued_at; }), error(Kind::Time, "grant lifetime")},
        {"lifetime 61", grant_with([](auto& g) { g.expires_at = g.issued_at + 61; }),
         error(Kind::Time, "grant lifetime")},
        {"issued 121 ahead", grant_with([](auto& g) {
             // One second beyond the skew, with a lifetime of one second so that just the issue
             // time is at fault.
             g.issued_at = now + 121;
             g.expires_at = g.issued_at + 1;
         }),
         error(Kind::Time, "grant issued in the future")},
        {"expired 121 ago", grant_with([](auto& g) {
             // The expiry is set first and the issue time placed before it, which keeps the
             // lifetime valid while the grant lies 121 seconds in the past.
             g.expires_at = now - 121;
             g.issued_at = g.expires_at - 1;
         }),
         error(Kind::Time, "grant expired")},
    };
    for (const auto& c : cases) expect_error(verify_grant(c.envelope, authority.root_key(), now), c.expected, c.name);
}

// The accepted side of the limits in GrantFailures. Unlike a binding, a grant is refused once it
// has expired by more than the skew.
TEST_F(SignedRecords, GrantBoundaries) {
    // 64 characters of two bytes each make 128 bytes. The name passes, so the limit of 64 counts
    // characters and not bytes.
    std::string two_byte_name;
    for (int i = 0; i < 64; ++i) two_byte_name += "\xC3\xA9";  // U+00E9
    ASSERT_EQ(two_byte_name.size(), 128u);
    struct Case {
        const char* name;
        std::function<void(AccountGrant&)> edit;
    } cases[] = {
        {"lifetime 60", [](auto& g) { g.expires_at = g.issued_at + 60; }},
        {"lifetime 1", [](auto& g) { g.expires_at = g.issued_at + 1; }},
        {"issued 120 ahead", [](auto& g) {
             g.issued_at = now + 120;
             g.expires_at = g.issued_at + 1;
         }},
        {"expired 120 ago", [](auto& g) {
             // Combines two limits: the longest lifetime, 60 seconds, and an expiry exactly 120
             // seconds ago.
             g.expires_at = now - 120;
             g.issued_at = g.expires_at - 60;
         }},
        {"64 two-byte characters", [&](auto& g) { g.account_name = two_byte_name; }},
        {"64 letters", [](auto& g) { g.account_name = std::string(64, 'a'); }},
        {"no name", [](auto& g) { g.account_name.clear(); }},
    };
    for (const auto& c : cases) {
        auto result = verify_grant(grant_with(c.edit), authority.root_key(), now);
        EXPECT_TRUE(result) << c.name << ": " << result.error().display();
    }
}

// Purposes beyond the required one do no harm; the grant check looks just for its own bit.
TEST_F(SignedRecords, GrantServesAServerKeyWithBothPurposes) {
    auto result = verify_grant(grant_with_cert(sample_grant(), [](auto& c) { c.purposes = 3; }),
                               authority.root_key(), now);
    EXPECT_TRUE(result);
}

// Repeats the overflow check for the skew of a grant. An expiry at max_u64 plus 120 seconds must
// stop at the maximum and not wrap around to a small number.
TEST_F(SignedRecords, GrantTimeAdditionsSaturate) {
    auto far = [&](std::uint64_t issued_at, std::uint64_t expires_at) {
        AccountGrant g = sample_grant();
        g.issued_at = issued_at;
        g.expires_at = expires_at;
        // The certificate has to be valid at max_u64 too, or the chain would fail before the
        // grant's own times are looked at.
        Signed signer = server_key_with([](auto& c) {
            c.not_before = max_u64 - 1000;
            c.not_after = max_u64;
        });
        return sign_payload(authority.server, constants::grant_label, encode_account_grant(g), 7, &signer);
    };
    EXPECT_TRUE(verify_grant(far(max_u64 - 60, max_u64), authority.root_key(), max_u64));
    // Here the sum still fits: the expiry plus 120 is max_u64 - 80, which lies before the current
    // time, so the grant has expired. Its lifetime of 50 seconds is within the limit.
    expect_error(verify_grant(far(max_u64 - 250, max_u64 - 200), authority.root_key(), max_u64),
                 error(Kind::Time, "grant expired"));
}

// The colon and subject appear when there is a subject; an error without one, such as Purpose,
// shows the kind alone.
TEST(SignedError, Display) {
    EXPECT_EQ(error(Kind::Chain, "the root does not sign grants").display(), "Chain: the root does not sign grants");
    EXPECT_EQ(error(Kind::Purpose).display(), "Purpose");
    EXPECT_EQ(error(Kind::Time, "grant expired").display(), "Time: grant expired");
}

}  // namespace
