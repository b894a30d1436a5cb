#include "support/foreign_keys.hpp"

#include <bv/base/bytes.hpp>
#include <bv/crypto/constants.hpp>
#include <bv/crypto/der.hpp>
#include <bv/crypto/identity.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace bv::crypto;
using bv::base::as_bytes;
using bv::base::from_hex;
using bv::base::to_hex;
namespace foreign = bv::crypto::testing::foreign;

namespace {

Bytes hex(std::string_view h) { return from_hex(h).value(); }

// Version-1 PKCS#8 (RFC 5208) of an Ed25519 seed, as other tools write it.
Bytes pkcs8_v1(std::string_view seed_hex) { return hex("302e020100300506032b657004220420" + std::string(seed_hex)); }

std::string load_outcome(ByteView pkcs8) {
    auto id = identity_from_pkcs8(pkcs8);
    return id ? "loaded" : id.error().debug();
}

}  // namespace

TEST(Identity, GeneratedRoundTripsThroughPkcs8) {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    auto again = identity_from_pkcs8(id->pkcs8());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), id->public_key());
    EXPECT_TRUE(std::ranges::equal(again->pkcs8(), id->pkcs8()));
    EXPECT_TRUE(std::ranges::equal(again->seed(), id->seed()));
}

TEST(Identity, GeneratedDocumentIsVersion2WithThePublicKey) {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(to_hex(id->pkcs8()), "3051020101300506032b657004220420" + to_hex(id->seed()) + "812100" +
                                       to_hex(id->public_key()));
    auto other = generate_identity();
    EXPECT_NE(other->public_key(), id->public_key());
}

// RFC 8032, section 7.1.
TEST(Identity, Rfc8032Vectors) {
    struct Vector {
        const char *seed, *public_key, *message, *signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
        {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
    };
    for (const auto& v : vectors) {
        Bytes document = pkcs8_v1(v.seed);
        auto id = identity_from_pkcs8(document);
        ASSERT_TRUE(id) << v.seed;
        EXPECT_EQ(to_hex(id->public_key()), v.public_key);
        EXPECT_TRUE(std::ranges::equal(id->pkcs8(), document));
        EXPECT_EQ(to_hex(sign_raw(*id, hex(v.message))), v.signature);
    }
}

// A key and a signature over 1023 bytes, both made by another implementation.
TEST(Identity, SignatureMatchesAnotherImplementation) {
    Bytes document = foreign::bytes(foreign::ed25519_pkcs8);
    auto id = identity_from_pkcs8(document);
    ASSERT_TRUE(id);
    EXPECT_EQ("302a300506032b6570032100" + to_hex(id->public_key()), foreign::ed25519_spki);
    EXPECT_EQ(to_hex(sign_raw(*id, foreign::long_message(1023))), foreign::ed25519_long_signature);
}

TEST(Identity, LabeledMessageLayout) {
    EXPECT_EQ(labeled_message({}, {}), (Bytes{0x00}));
    EXPECT_EQ(labeled_message(as_bytes("ab"), as_bytes("c")), (Bytes{'a', 'b', 0x00, 'c'}));
    EXPECT_EQ(labeled_message({}, as_bytes("m")), (Bytes{0x00, 'm'}));
}

TEST(Identity, LabeledSignatureIsBoundToItsLabel) {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    const Bytes message = {1, 2, 3};
    const auto label = as_bytes(constants::tls_key_label);
    Signature sig = sign_labeled(*id, label, message);
    EXPECT_TRUE(verify_labeled(id->public_key(), label, message, sig));
    EXPECT_EQ(sig, sign_raw(*id, labeled_message(label, message)));

    // Another label of the same length, of another length, none at all.
    for (std::string_view other : {constants::binding_label, constants::grant_label,
                                   constants::agent_request_label, std::string_view{}})
        EXPECT_FALSE(verify_labeled(id->public_key(), as_bytes(other), message, sig)) << other;
    // The bare message as sign_raw signs it.
    EXPECT_FALSE(verify_labeled(id->public_key(), {}, message, sign_raw(*id, message)));
    // Moving the separator: label "ab" + message "c" against label "a" + message "b\0c".
    Signature moved = sign_labeled(*id, as_bytes("ab"), as_bytes("c"));
    EXPECT_FALSE(verify_labeled(id->public_key(), as_bytes("a"), Bytes{'b', 0x00, 'c'}, moved));
    // An empty label is allowed.
    Signature empty_label = sign_labeled(*id, {}, message);
    EXPECT_TRUE(verify_labeled(id->public_key(), {}, message, empty_label));
}

TEST(Identity, VerifyRefusesBadLengthsKeysAndChanges) {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    const auto label = as_bytes(constants::grant_label);
    const Bytes message = {9};
    Signature sig = sign_labeled(*id, label, message);
    Bytes shorter(sig.begin(), sig.end() - 1), longer(sig.begin(), sig.end());
    longer.push_back(0);
    EXPECT_FALSE(verify_labeled(id->public_key(), label, message, shorter));
    EXPECT_FALSE(verify_labeled(id->public_key(), label, message, longer));
    EXPECT_FALSE(verify_labeled(ByteView(id->public_key()).first(31), label, message, sig));
    EXPECT_FALSE(verify_labeled(Bytes(32, 0x00), label, message, sig));  // a small-order point
    EXPECT_FALSE(verify_labeled(id->public_key(), label, Bytes{8}, sig));
    Signature flipped = sig;
    flipped[10] ^= 0x04;
    EXPECT_FALSE(verify_labeled(id->public_key(), label, message, flipped));
}

TEST(Identity, DocumentsThatAreNotEd25519KeysGiveCrypto) {
    const std::string crypto = "Crypto";
    const std::string seed(64, '1');
    struct Case {
        const char* name;
        Bytes document;
    };
    const Case cases[] = {
        {"ECDSA", foreign::bytes(foreign::ecdsa_pkcs8)},
        {"RSA", foreign::bytes(foreign::rsa_pkcs8)},
        {"encrypted", foreign::bytes(foreign::encrypted_ed25519_pkcs8)},
        {"empty", {}},
        {"not DER", bv::base::to_bytes("-----BEGIN PRIVATE KEY-----")},
        {"truncated", [&] { Bytes d = pkcs8_v1(seed); d.pop_back(); return d; }()},
        {"trailing byte", [&] { Bytes d = pkcs8_v1(seed); d.push_back(0); return d; }()},
        {"version 2 number", hex("302e020102300506032b657004220420" + seed)},
        {"X25519", hex("302e020100300506032b656e04220420" + seed)},
        {"algorithm parameters", hex("3030020100300706032b65700500" "04220420" + seed)},
        {"31-byte seed", hex("302d020100300506032b65700421041f" + seed.substr(2))},
        {"seed not wrapped", hex("302c020100300506032b65700420" + seed)},
        {"public key in a version-1 document", hex("3051020100300506032b657004220420" + seed + "812100" + std::string(64, '0'))},
        {"public key that is not the seed's", hex("3051020101300506032b657004220420" + seed + "812100" + std::string(64, '0'))},
        {"public key with unused bits", [&] {
             auto id = identity_from_pkcs8(pkcs8_v1(seed));
             return hex("3051020101300506032b657004220420" + seed + "812101" + to_hex(id->public_key()));
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(load_outcome(c.document), crypto) << c.name;
}

TEST(Identity, DocumentsThatLoad) {
    const std::string seed(64, '1');
    auto id = identity_from_pkcs8(pkcs8_v1(seed));
    ASSERT_TRUE(id);
    const std::string pub = to_hex(id->public_key());
    // Version 2 with the public key; attributes are ignored in both versions.
    EXPECT_EQ(load_outcome(hex("3051020101300506032b657004220420" + seed + "812100" + pub)), "loaded");
    EXPECT_EQ(load_outcome(hex("3030020100300506032b657004220420" + seed + "a000")), "loaded");
    EXPECT_EQ(load_outcome(hex("3053020101300506032b657004220420" + seed + "a000" "812100" + pub)), "loaded");
    EXPECT_EQ(load_outcome(hex("302e020101300506032b657004220420" + seed)), "loaded");
}

TEST(Identity, KeyDigestIsSha256) {
    EXPECT_EQ(to_hex(key_digest({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(key_digest(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Identity, SigningFromManyThreads) {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    const DeviceIdentity& shared = *id;
    const Bytes message = {4, 5, 6};
    const Signature expected = sign_raw(shared, message);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (sign_raw(shared, message) != expected) ++mismatches;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}
