#include <bv/crypto/der.hpp>
#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/x509.hpp>

#include <gtest/gtest.h>

#include <random>

using namespace bv::crypto;
using bv::base::as_bytes;

namespace {

std::optional<std::uint64_t> time_of(std::uint8_t tag, std::string_view text) {
    return x509::parse_time(tag, as_bytes(text));
}

constexpr std::uint8_t utc = der_tag::utc_time;
constexpr std::uint8_t generalized = der_tag::generalized_time;

}  // namespace

TEST(X509, TimesInTheirStrictForms) {
    struct Case {
        std::uint8_t tag;
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {utc, "700101000000Z", 0},
        {utc, "231114221320Z", 1'700'000'000},
        {utc, "491231235959Z", 2'524'607'999},
        {generalized, "20500101000000Z", 2'524'608'000},
        {generalized, "99991231235959Z", 253'402'300'799},
        {utc, "000229000000Z", 951'782'400},  // 2000 is a leap year
        {utc, "240229120000Z", 1'709'208'000},
        {utc, "230229000000Z", std::nullopt},    // 2023 is not
        {generalized, "21000229000000Z", std::nullopt},  // nor is 2100
        {utc, "500101000000Z", std::nullopt},     // 1950: before unix time
        {utc, "691231235959Z", std::nullopt},
        {generalized, "20491231235959Z", std::nullopt},  // must be UTCTime
        {generalized, "19700101000000Z", std::nullopt},
        {utc, "20500101000000Z", std::nullopt},
        {utc, "7001010000Z", std::nullopt},       // seconds are required
        {utc, "700101000000", std::nullopt},      // so is Z
        {utc, "700101000000+0000", std::nullopt},
        {generalized, "20500101000000.5Z", std::nullopt},
        {utc, "701301000000Z", std::nullopt},
        {utc, "700001000000Z", std::nullopt},
        {utc, "700100000000Z", std::nullopt},
        {utc, "700431000000Z", std::nullopt},
        {utc, "700101240000Z", std::nullopt},
        {utc, "700101006000Z", std::nullopt},
        {utc, "700101000060Z", std::nullopt},     // no leap seconds
        {utc, "70010100000 Z", std::nullopt},
        {utc, "7O0101000000Z", std::nullopt},
        {der_tag::octet_string, "700101000000Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(time_of(c.tag, c.text), c.expected) << c.text;
}

TEST(X509, WrittenTimesParseBack) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> any(0, 253'402'300'799);
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t t = i < 10 ? std::uint64_t(i) * 86'399 : any(rng);
        Bytes der = write_der_time(t);
        ByteView cursor = der;
        auto content = read_der(cursor, der[0]);
        ASSERT_TRUE(content);
        EXPECT_EQ(x509::parse_time(der[0], *content), t) << t;
    }
}

namespace {

// A small certificate whose TBSCertificate is given whole.
Bytes certificate_with_tbs(ByteView tbs_content) {
    constexpr std::uint8_t algorithm[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};
    Bytes bits(65, 0x00);
    return write_der(der_tag::sequence, concat({write_der(der_tag::sequence, tbs_content), algorithm,
                                                write_der(der_tag::bit_string, bits)}));
}

// TBSCertificate content with the given version field and extensions field.
Bytes tbs(ByteView version, ByteView tail) {
    constexpr std::uint8_t algorithm[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};
    const Bytes name = bv::base::from_hex("300f310d300b06035504030c0464657669").value();
    const Bytes validity = write_der(der_tag::sequence, concat({write_der_time(0), write_der_time(1)}));
    PublicKey key{};
    return concat({version, write_der_uint(std::uint64_t{1}), algorithm, name, validity, name,
                   device_cert::ed25519_spki(key), tail});
}

const Bytes v3 = write_der(der_tag::context0, write_der_uint(std::uint64_t{2}));

Bytes extensions(ByteView list_content) {
    return write_der(der_tag::context3, write_der(der_tag::sequence, list_content));
}

bool parses(ByteView cert) { return x509::parse_certificate(cert).has_value(); }

}  // namespace

TEST(X509, WalksOptionalFieldsAndExtensions) {
    const Bytes ext_plain = bv::base::from_hex("30090603550403" "0402" "0500").value();
    const Bytes ext_critical = bv::base::from_hex("300c0603550403" "0101ff" "0402" "0500").value();
    Bytes cert = certificate_with_tbs(tbs(v3, extensions(concat({ext_plain, ext_critical}))));
    cert.push_back(0x42);
    auto parsed = x509::parse_certificate(cert);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(bv::base::to_hex(parsed->rest), "42");
    const x509::Certificate& c = parsed->certificate;
    EXPECT_EQ(c.version, 2u);
    EXPECT_EQ(c.not_before, 0u);
    EXPECT_EQ(c.not_after, 1u);
    EXPECT_EQ(c.subject_public_key_info.size(), 44u);
    ASSERT_EQ(c.extensions.size(), 2u);
    EXPECT_EQ(bv::base::to_hex(c.extensions[0].oid), "550403");
    EXPECT_FALSE(c.extensions[0].critical);
    EXPECT_EQ(bv::base::to_hex(c.extensions[0].value), "0500");
    EXPECT_TRUE(c.extensions[1].critical);

    // No version field is v1; unique identifiers may sit before the extensions.
    auto v1 = x509::parse_certificate(certificate_with_tbs(tbs({}, {})));
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->certificate.version, 0u);
    EXPECT_TRUE(v1->certificate.extensions.empty());
    const Bytes unique_ids = bv::base::from_hex("81020000" "82020000").value();
    EXPECT_TRUE(parses(certificate_with_tbs(tbs(v3, concat({unique_ids, extensions(ext_plain)})))));
}

TEST(X509, StructuralFaultsAreMalformedCertificate) {
    const Bytes ext = bv::base::from_hex("30090603550403" "0402" "0500").value();
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty extension list", certificate_with_tbs(tbs(v3, extensions({})))},
        {"critical flag not DER TRUE",
         certificate_with_tbs(tbs(v3, extensions(bv::base::from_hex("300c0603550403010101" "04020500").value())))},
        {"extension without value",
         certificate_with_tbs(tbs(v3, extensions(bv::base::from_hex("30050603550403").value())))},
        {"padded identifier arc",
         certificate_with_tbs(tbs(v3, extensions(bv::base::from_hex("300a060480550403" "04020500").value())))},
        {"unfinished identifier",
         certificate_with_tbs(tbs(v3, extensions(bv::base::from_hex("30090603550483" "04020500").value())))},
        {"element after the extensions", certificate_with_tbs(tbs(v3, concat({extensions(ext), Bytes{0x05, 0x00}})))},
        {"version not an INTEGER",
         certificate_with_tbs(tbs(write_der(der_tag::context0, Bytes{0x05, 0x00}), {}))},
        {"unique identifiers out of order",
         certificate_with_tbs(tbs(v3, bv::base::from_hex("82020000" "81020000").value()))},
    };
    for (const auto& [name, cert] : cases) {
        auto parsed = x509::parse_certificate(cert);
        ASSERT_FALSE(parsed) << name;
        EXPECT_EQ(parsed.error().debug(), "Malformed(\"certificate\")") << name;
    }
}
