#include <bv/base/bytes.hpp>
#include <bv/crypto/identity.hpp>

#include <gtest/gtest.h>

using namespace bv::crypto;
using bv::base::as_bytes;
using bv::base::from_hex;
using bv::base::to_hex;

TEST(Identity, GeneratedRoundTripsThroughPkcs8) {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    auto again = identity_from_pkcs8(id->pkcs8());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), id->public_key());
    EXPECT_TRUE(std::ranges::equal(again->pkcs8(), id->pkcs8()));
}

TEST(Identity, LabeledMessageOfEmptyLabelAndMessageIsOneZeroByte) {
    EXPECT_EQ(labeled_message({}, {}), (Bytes{0x00}));
}
