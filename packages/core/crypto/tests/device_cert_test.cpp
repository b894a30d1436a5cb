#include <bv/crypto/device_cert.hpp>

#include <gtest/gtest.h>

using namespace bv::crypto;

TEST(DeviceCert, LoadedCertificateVerifiesToTheIdentityKey) {
    auto id = generate_identity();
    ASSERT_TRUE(id);
    const PublicKey key = id->public_key();
    auto tls = load_tls_identity(std::move(*id), 1'700'000'000);
    ASSERT_TRUE(tls);
    auto verified = verify_device_cert(tls->certificate, 1'700'000'000);
    ASSERT_TRUE(verified) << verified.error().display();
    EXPECT_EQ(*verified, key);
}
