/*
 * Tests load_tls_identity and verify_device_cert against each other and against hand-made
 * certificates. Fresh certificates are parsed and compared field by field, with libsodium called
 * directly for the outer signature. For refusals, CertificateParts takes a good certificate apart,
 * one detail is changed, and the rebuilt bytes go to the verifier, whose exact error text is
 * compared. That approach depends on BuilderReproducesTheLoadedCertificate, which shows that an
 * unchanged rebuild gives identical bytes. Time is passed in as a number throughout, so results do
 * not depend on the machine's clock.
 */
#include "support/cert_builder.hpp"
#include "support/foreign_keys.hpp"

#include <bv/crypto/constants.hpp>
#include <bv/crypto/der.hpp>
#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/x509.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <set>

using namespace bv::crypto;
using bv::base::as_bytes;
using testing_parts = bv::crypto::testing::CertificateParts;
namespace foreign = bv::crypto::testing::foreign;

namespace {

// 2023-11-14 22:13:20 UTC, the moment at which certificates are made and checked unless a test
// says otherwise.
constexpr std::uint64_t now = 1'700'000'000;

TlsIdentity load(std::uint64_t at = now) {
    auto id = generate_identity();
    EXPECT_TRUE(id);
    // The identity is moved into the result, so tests read its key from tls.identity.
    auto tls = load_tls_identity(std::move(*id), at);
    EXPECT_TRUE(tls);
    return std::move(*tls);
}

x509::Certificate parse(ByteView der) {
    auto parsed = x509::parse_certificate(der);
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(parsed->rest.empty());
    return parsed->certificate;
}

// Turning success and failure into text lets one comparison check both, and pins which error came
// back.
std::string outcome(const Result<PublicKey>& r) { return r ? "accepted" : r.error().debug(); }

}  // namespace

TEST(DeviceCert, LoadedCertificateVerifiesToTheIdentityKey) {
    TlsIdentity tls = load();
    auto verified = verify_device_cert(tls.certificate, now);
    ASSERT_TRUE(verified) << verified.error().display();
    // The verifier returns the identity key from the extension, not the TLS key that the
    // certificate itself carries.
    EXPECT_EQ(*verified, tls.identity.public_key());
}

TEST(DeviceCert, LayoutOfTheLoadedCertificate) {
    TlsIdentity tls = load();
    x509::Certificate c = parse(tls.certificate);
    // The encoding counts versions from zero, so 2 means v3.
    EXPECT_EQ(c.version, 2u);
    EXPECT_EQ(c.not_before, now - 3600);
    // The lifetime of 7'776'000 seconds is 90 days, counted from the backdated start and not from
    // now.
    EXPECT_EQ(c.not_after, now - 3600 + 7'776'000);
    EXPECT_TRUE(std::ranges::equal(c.issuer, c.subject));
    EXPECT_EQ(bv::base::to_hex(c.issuer), "301b3119301706035504030c1062656c76616e746f722d646576696365");
    EXPECT_EQ(bv::base::to_hex(c.signature_algorithm), "300506032b6570");
    // Twelve header bytes precede the 32 key bytes. The mutations further down rely on this layout
    // when they index into spki.
    EXPECT_EQ(bv::base::to_hex(c.subject_public_key_info),
              "302a300506032b6570032100" + bv::base::to_hex(tls.tls_key.public_key()));

    // The outer signature is the TLS key's over the TBSCertificate.
    ASSERT_EQ(c.signature.size(), 64u);
    // Checks that c.tbs is the whole element with its header, as those are the bytes that were
    // signed; 0 means the signature is valid.
    EXPECT_EQ(crypto_sign_ed25519_verify_detached(c.signature.data(), c.tbs.data(), c.tbs.size(),
                                                  tls.tls_key.public_key().data()),
              0);

    ASSERT_EQ(c.extensions.size(), 1u);
    const x509::Extension& ext = c.extensions[0];
    EXPECT_TRUE(std::ranges::equal(ext.oid, constants::device_key_extension_oid));
    EXPECT_FALSE(ext.critical);
    // A copy to use as cursor, since read_der moves the view it is given.
    ByteView value = ext.value;
    // The reads below take the fields off this cursor in their encoded order: version, identity
    // key, both times, signature. A changed order or an added field makes one of them fail.
    ByteView fields = *read_der(value, der_tag::sequence);
    EXPECT_TRUE(value.empty());
    EXPECT_EQ(*read_der_uint(fields), 1u);
    EXPECT_TRUE(std::ranges::equal(*read_der(fields, der_tag::octet_string), tls.identity.public_key()));
    EXPECT_EQ(*read_der_uint(fields), c.not_before);
    EXPECT_EQ(*read_der_uint(fields), c.not_after);
    ByteView vouch = *read_der(fields, der_tag::octet_string);
    EXPECT_TRUE(fields.empty());

    // The identity signs version 1, its key, both times and the SHA-256 of
    // the TLS key's SubjectPublicKeyInfo, assembled here by hand.
    Bytes record{0x01};
    bv::base::append(record, tls.identity.public_key());
    bv::base::put_be(record, c.not_before);
    bv::base::put_be(record, c.not_after);
    std::uint8_t digest[32];
    crypto_hash_sha256(digest, c.subject_public_key_info.data(), c.subject_public_key_info.size());
    bv::base::append(record, digest);
    // 1 version byte, 32 for the key, 8 for each time and 32 for the digest make 81.
    ASSERT_EQ(record.size(), 81u);
    // The label is written out instead of taken from the constants, so that changing it in one
    // place does not go unnoticed.
    EXPECT_TRUE(verify_labeled(tls.identity.public_key(), as_bytes("belvantor-tls-key-v1"), record, vouch));
}

TEST(DeviceCert, SerialIsSixteenBytesPositiveAndOddLeading) {
    std::set<Bytes> serials;
    for (int i = 0; i < 32; ++i) {
        TlsIdentity tls = load();
        x509::Certificate c = parse(tls.certificate);
        ASSERT_EQ(c.serial.size(), 16u);
        // A first byte from 01 to 7F keeps the INTEGER positive and minimal at exactly 16 bytes:
        // 80 or above would need a 00 in front, and a leading 00 could be padding.
        EXPECT_GE(c.serial[0], 0x01);
        EXPECT_LE(c.serial[0], 0x7F);
        EXPECT_EQ(c.serial[0] % 2, 1);
        // Copied into the set because the certificate is gone after this round.
        serials.insert(Bytes(c.serial.begin(), c.serial.end()));
    }
    EXPECT_EQ(serials.size(), 32u);
}

TEST(DeviceCert, ValidityIsBackdatedAnHourAndFlooredAtZero) {
    struct Case {
        std::uint64_t now, not_before;
    };
    // Taking an hour from 1000 would wrap below zero in unsigned arithmetic, so the start is held
    // at 0. 3600 lands on 0 exactly and 3601 on 1. The end counts from the held start, giving
    // 7'776'000 for a clock of 1000.
    for (auto [at, not_before] : {Case{1000, 0}, Case{3600, 0}, Case{3601, 1}, Case{now, now - 3600}}) {
        x509::Certificate c = parse(load(at).certificate);
        EXPECT_EQ(c.not_before, not_before) << at;
        EXPECT_EQ(c.not_after, not_before + 7'776'000) << at;
    }
}

TEST(DeviceCert, AcceptedOneDayEitherSideOfItsValidityAndNoFurther) {
    for (std::uint64_t at : {std::uint64_t{1000}, now}) {
        TlsIdentity tls = load(at);
        x509::Certificate c = parse(tls.certificate);
        const std::string outside = "Identity(\"certificate outside its validity\")";
        // The tolerance is 86'400 seconds, with the boundary itself accepted. A certificate made
        // at 1000 starts at 0, where no earlier clock exists to refuse, so only acceptance at 0 is
        // checked.
        if (c.not_before >= 86'400) {
            EXPECT_EQ(outcome(verify_device_cert(tls.certificate, c.not_before - 86'400)), "accepted");
            EXPECT_EQ(outcome(verify_device_cert(tls.certificate, c.not_before - 86'401)), outside);
        } else {
            EXPECT_EQ(outcome(verify_device_cert(tls.certificate, 0)), "accepted");
        }
        EXPECT_EQ(outcome(verify_device_cert(tls.certificate, c.not_after + 86'400)), "accepted");
        EXPECT_EQ(outcome(verify_device_cert(tls.certificate, c.not_after + 86'401)), outside);
    }
}

TEST(DeviceCert, ExtremeClockDoesNotWrapIntoTheWindow) {
    TlsIdentity tls = load();
    // Adding a day to this clock in 64 bits would wrap round to 86'399, so the comparison has to
    // work without such a sum.
    EXPECT_EQ(outcome(verify_device_cert(tls.certificate, UINT64_MAX)),
              "Identity(\"certificate outside its validity\")");
}

TEST(DeviceCert, EveryLoadMakesANewKeySerialAndCertificate) {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    // Loading consumes an identity, so a second instance of the same key is made through its
    // PKCS#8 form. The public key is saved below, before the move.
    auto copy = identity_from_pkcs8(id->pkcs8());
    ASSERT_TRUE(copy);
    const PublicKey key = id->public_key();
    auto a = load_tls_identity(std::move(*id), now);
    auto b = load_tls_identity(std::move(*copy), now);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->tls_key.public_key(), b->tls_key.public_key());
    EXPECT_FALSE(std::ranges::equal(parse(a->certificate).serial, parse(b->certificate).serial));
    EXPECT_NE(a->certificate, b->certificate);
    // Different TLS keys and certificates still lead back to one identity.
    EXPECT_EQ(*verify_device_cert(a->certificate, now), key);
    EXPECT_EQ(*verify_device_cert(b->certificate, now), key);
    // The TLS key carries its own loadable version-2 PKCS#8 document.
    auto reloaded = identity_from_pkcs8(a->tls_key.pkcs8());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->public_key(), a->tls_key.public_key());
}

// The test builder must reproduce load_tls_identity exactly, so that each
// refusal below differs from a good certificate only where intended.
TEST(DeviceCert, BuilderReproducesTheLoadedCertificate) {
    TlsIdentity tls = load();
    // Copied first, because tls is moved into the builder on the next line.
    const Bytes original = tls.certificate;
    testing_parts parts = testing_parts::from(std::move(tls));
    EXPECT_EQ(parts.certificate(), original);
}

namespace {

// One row of the refusal table: build may change the parts it is given and returns the bytes to
// verify, expected is the text from outcome(), and name appears when the row fails.
struct Mutation {
    const char* name;
    std::function<Bytes(testing_parts&)> build;
    std::string expected;
};

Bytes built(testing_parts& p) { return p.certificate(); }

Bytes ecdsa_spki() {
    Bytes cert = foreign::bytes(foreign::ecdsa_certificate);
    ByteView spki = x509::parse_certificate(cert)->certificate.subject_public_key_info;
    // spki is only a view, so its bytes are copied out before cert goes out of scope.
    return {spki.begin(), spki.end()};
}

// A well-formed critical extension unrelated to the device key. It serves as the sole extension,
// where the device key must be reported missing, and as a neighbour that must not disturb
// acceptance.
const Bytes basic_constraints = bv::crypto::testing::extension(
    std::initializer_list<std::uint8_t>{0x55, 0x1D, 0x13}, Bytes{0x30, 0x03, 0x01, 0x01, 0xFF}, true);

}  // namespace

TEST(DeviceCert, RefusalsInTheirOrder) {
    const std::string accepted = "accepted";
    // The expected text names the check that stopped the certificate, so a row does not pass
    // merely because something else went wrong first.
    const std::vector<Mutation> cases = {
        {"empty input", [](testing_parts&) { return Bytes{}; }, "Malformed(\"certificate\")"},
        {"not DER", [](testing_parts&) { return Bytes{0x01, 0x02, 0x03}; }, "Malformed(\"certificate\")"},
        {"truncated",
         [](testing_parts& p) {
             Bytes c = p.certificate();
             // The outer length now announces one byte more than is there, so reading the first
             // element already fails.
             c.pop_back();
             return c;
         },
         "Malformed(\"certificate\")"},
        {"trailing byte",
         [](testing_parts& p) {
             // The certificate itself still parses; the parser returns this byte as the rest,
             // which is why the text differs from the truncated case.
             p.fields.trailing = {0x00};
             return built(p);
         },
         "Malformed(\"trailing bytes after certificate\")"},
        {"v1",
         [](testing_parts& p) {
             // The extensions go together with the version field. The answer is about the version
             // and not the missing extension, so the version is tested first.
             p.fields.version.reset();
             p.fields.extensions = std::vector<Bytes>{};
             return built(p);
         },
         "Identity(\"certificate is not v3\")"},
        {"v2",
         [](testing_parts& p) {
             p.fields.version = 1;
             return built(p);
         },
         "Identity(\"certificate is not v3\")"},
        {"ECDSA key",
         [](testing_parts& p) {
             p.fields.spki = ecdsa_spki();
             return built(p);
         },
         "Identity(\"TLS key is not Ed25519\")"},
        {"X25519 key of the same size",
         [](testing_parts& p) {
             // Byte 8 is the last one of the algorithm's OID. Sizes and structure stay as they
             // were, so only comparing the algorithm can tell the two key types apart.
             p.fields.spki[8] = 0x6E;
             return built(p);
         },
         "Identity(\"TLS key is not Ed25519\")"},
        {"extension twice with equal values",
         [](testing_parts& p) {
             p.fields.extensions = std::vector<Bytes>{p.device_key_extension(), p.device_key_extension()};
             return built(p);
         },
         "Identity(\"device-key extension repeated\")"},
        {"extension twice, the second damaged",
         [](testing_parts& p) {
             // The second value is not a valid device key, yet the answer is still about
             // repetition: copies are counted before a value is decoded.
             p.fields.extensions = std::vector<Bytes>{
                 p.device_key_extension(),
                 bv::crypto::testing::extension(constants::device_key_extension_oid, Bytes{0x05, 0x00})};
             return built(p);
         },
         "Identity(\"device-key extension repeated\")"},
        {"only another extension",
         [](testing_parts& p) {
             p.fields.extensions = std::vector<Bytes>{basic_constraints};
             return built(p);
         },
         "Identity(\"device-key extension missing\")"},
        {"no extensions",
         [](testing_parts& p) {
             // The parser refuses an empty extension list, so an answer of missing shows that the
             // builder leaves out the whole field when given none.
             p.fields.extensions = std::vector<Bytes>{};
             return built(p);
         },
         "Identity(\"device-key extension missing\")"},
        {"identifier one arc short",
         [](testing_parts& p) {
             // The last arc is the single byte 01, so the shortened identifier is still a valid
             // OID and is turned down by comparison, not by the parser.
             ByteView oid(constants::device_key_extension_oid);
             p.fields.extensions = std::vector<Bytes>{bv::crypto::testing::extension(
                 oid.first(oid.size() - 1), bv::crypto::testing::device_key_value(p.device_key))};
             return built(p);
         },
         "Identity(\"device-key extension missing\")"},
        {"value is not a SEQUENCE",
         [](testing_parts& p) {
             // An empty OCTET STRING where a SEQUENCE is wanted; the error comes through from
             // read_der unchanged.
             p.fields.extensions = std::vector<Bytes>{
                 bv::crypto::testing::extension(constants::device_key_extension_oid, Bytes{0x04, 0x00})};
             return built(p);
         },
         "Malformed(\"DER\")"},
        {"byte after the SEQUENCE",
         [](testing_parts& p) {
             // This byte lies inside the extension's value, with the lengths around it adjusted,
             // so the certificate parser has no objection.
             p.device_key.trailing = {0x00};
             return built(p);
         },
         "Malformed(\"trailing bytes after extension\")"},
        {"extension version 2",
         [](testing_parts& p) {
             p.device_key.version = 2;
             return built(p);
         },
         "Identity(\"device-key extension version\")"},
        {"extension version 0",
         [](testing_parts& p) {
             p.device_key.version = 0;
             return built(p);
         },
         "Identity(\"device-key extension version\")"},
        {"31-byte identity key",
         [](testing_parts& p) {
             // Still a well-formed OCTET STRING, so the length has to be checked separately after
             // decoding.
             p.device_key.identity_key.pop_back();
             return built(p);
         },
         "Identity(\"identity key length\")"},
        {"33-byte identity key",
         [](testing_parts& p) {
             p.device_key.identity_key.push_back(0);
             return built(p);
         },
         "Identity(\"identity key length\")"},
        {"non-minimal not_before",
         [](testing_parts& p) {
             // 00 05 has a zero in front that no sign bit calls for. The DER is given raw because
             // the writer would encode 5 in one byte.
             p.device_key.not_before_der = {0x02, 0x02, 0x00, 0x05};
             return built(p);
         },
         "Malformed(\"DER INTEGER\")"},
        {"negative not_before",
         [](testing_parts& p) {
             p.device_key.not_before_der = {0x02, 0x01, 0x80};
             return built(p);
         },
         "Malformed(\"DER INTEGER\")"},
        {"63-byte signature",
         [](testing_parts& p) {
             p.device_key.signature.pop_back();
             return built(p);
         },
         "Identity(\"device-key extension layout\")"},
        {"65-byte signature",
         [](testing_parts& p) {
             p.device_key.signature.push_back(0);
             return built(p);
         },
         "Identity(\"device-key extension layout\")"},
        {"element after the signature",
         [](testing_parts& p) {
             // The signature before it is intact; reading has to end with nothing left in the
             // SEQUENCE.
             p.device_key.extra = write_der_uint(std::uint64_t{0});
             return built(p);
         },
         "Identity(\"device-key extension layout\")"},
        {"extension not_before one second later",
         [](testing_parts& p) {
             p.device_key.not_before += 1;
             // Signing again makes the identity signature cover the changed time, so only the
             // comparison with the certificate's own validity is left to refuse it.
             p.resign();
             return built(p);
         },
         "Identity(\"extension validity differs from certificate validity\")"},
        {"extension not_after one second earlier",
         [](testing_parts& p) {
             p.device_key.not_after -= 1;
             p.resign();
             return built(p);
         },
         "Identity(\"extension validity differs from certificate validity\")"},
        {"certificate not_before one second earlier",
         [](testing_parts& p) {
             // Here the certificate moves and the extension stays. The identity signs the
             // extension's times, so no new signature is needed.
             p.fields.not_before -= 1;
             return built(p);
         },
         "Identity(\"extension validity differs from certificate validity\")"},
        {"shifted a year later",
         [](testing_parts& p) {
             // All four times move together and are signed again, which keeps the certificate
             // consistent. Its start is now 366 days less an hour after the clock, far beyond the
             // one-day tolerance.
             for (auto* t : {&p.fields.not_before, &p.fields.not_after, &p.device_key.not_before,
                             &p.device_key.not_after})
                 *t += 366 * 86'400;
             p.resign();
             return built(p);
         },
         "Identity(\"certificate outside its validity\")"},
        {"one byte of the TLS key changed",
         [](testing_parts& p) {
             // Byte 20 lies within the key, which starts at 12. The algorithm still matches, but
             // the SHA-256 in the signed record changes.
             p.fields.spki[20] ^= 0x01;
             return built(p);
         },
         "Identity(\"identity signature over the TLS key is invalid\")"},
        {"another identity key",
         [](testing_parts& p) {
             auto other = generate_identity();
             // The right length, but the signature was made by the original identity over a record
             // naming the original key.
             p.device_key.identity_key.assign(other->public_key().begin(), other->public_key().end());
             return built(p);
         },
         "Identity(\"identity signature over the TLS key is invalid\")"},
        {"signed under another label",
         [](testing_parts& p) {
             PublicKey key = p.identity.public_key();
             Bytes record = device_cert::tls_key_record(key, p.device_key.not_before,
                                                        p.device_key.not_after, p.fields.spki);
             // Key and record are the genuine ones and just the label differs, so this shows that
             // a signature made for another purpose does not count.
             Signature s = sign_labeled(p.identity, as_bytes(constants::binding_label), record);
             p.device_key.signature.assign(s.begin(), s.end());
             return built(p);
         },
         "Identity(\"identity signature over the TLS key is invalid\")"},
        // What the verifier deliberately leaves alone.
        {"outer signature damaged",
         [](testing_parts& p) {
             Bytes c = p.certificate();
             // The last byte of the certificate belongs to the outer signature. Acceptance here
             // rests on the identity's signature in the extension.
             c.back() ^= 0x01;
             return c;
         },
         accepted},
        {"critical device-key extension among others",
         [](testing_parts& p) {
             // The device key is found between two others and may be marked critical. The
             // neighbour appears twice, so repetition matters only for the device-key extension.
             p.fields.extensions = std::vector<Bytes>{
                 basic_constraints,
                 bv::crypto::testing::extension(constants::device_key_extension_oid,
                                                bv::crypto::testing::device_key_value(p.device_key), true),
                 basic_constraints};
             return built(p);
         },
         accepted},
        {"other serial",
         [](testing_parts& p) {
             // 128 in minimal form, which the parser needs; the sixteen bytes are a property of
             // the loader and not a demand of the verifier.
             p.fields.serial = {0x00, 0x80};
             return built(p);
         },
         accepted},
    };
    testing_parts original = testing_parts::make(now);
    for (const Mutation& m : cases) {
        // Each row gets new parts, since build changes them. The identities are rebuilt from
        // PKCS#8 so that the original keeps its own for the next row.
        testing_parts p = testing_parts::from(
            {identity_from_pkcs8(original.identity.pkcs8()).value(),
             identity_from_pkcs8(original.tls_key.pkcs8()).value(), original.certificate()});
        Bytes cert = m.build(p);
        EXPECT_EQ(outcome(verify_device_cert(cert, now)), m.expected) << m.name;
    }
}

TEST(DeviceCert, GeneralizedTimeValidityAfter2049) {
    testing_parts p = testing_parts::make(now);
    const std::uint64_t y2050 = 2'524'608'000;  // 2050-01-01 00:00:00
    // The window runs from ten seconds before 2050 to ten after, so one certificate holds a
    // UTCTime start and a GeneralizedTime end, and the clock sits on the changeover.
    p.fields.not_before = p.device_key.not_before = y2050 - 10;
    p.fields.not_after = p.device_key.not_after = y2050 + 10;
    p.resign();
    Bytes cert = p.certificate();
    EXPECT_EQ(outcome(verify_device_cert(cert, y2050)), "accepted");
    EXPECT_EQ(parse(cert).not_after, y2050 + 10);
}

TEST(DeviceCert, CertificatesOfOtherToolsAreRefusedByKeyOrExtension) {
    struct Case {
        std::string_view hex;
        const char* expected;
    };
    // All three parse, hence Identity and not Malformed errors. ECDSA and RSA stop at the key
    // type; the Ed25519 one gets past that and fails for want of the extension.
    for (auto [hex, expected] : {Case{foreign::ecdsa_certificate, "Identity(\"TLS key is not Ed25519\")"},
                                 Case{foreign::rsa_certificate, "Identity(\"TLS key is not Ed25519\")"},
                                 Case{foreign::ed25519_certificate,
                                      "Identity(\"device-key extension missing\")"}}) {
        Bytes cert = foreign::bytes(hex);
        EXPECT_EQ(outcome(verify_device_cert(cert, now)), expected);
    }
}

TEST(DeviceCert, ErrorDisplayCarriesTheCheckText) {
    Bytes cert = load().certificate;
    cert.push_back(0);
    // display() gives the kind in lower case followed by the check's text, where debug() would
    // give Malformed("...").
    EXPECT_EQ(verify_device_cert(cert, now).error().display(),
              "malformed trailing bytes after certificate");
}
