// The generic OPAQUE layer with identity stretching and fixed randomness:
// message decoding rules and the outcomes of a client's check.

#include <bv/base/bytes.hpp>
#include <bv/crypto/opaque_core.hpp>

#include <gtest/gtest.h>

#include <string_view>

using namespace bv::crypto;
using namespace bv::crypto::opaque;
using bv::base::as_bytes;
using bv::base::Bytes;
using bv::base::ByteView;

namespace {

constexpr std::string_view password = "hunter2";
constexpr std::string_view credential = "random";

// Fills a secret of N bytes with one value. The fixture gives each use its own value, so two
// mixed-up secrets would not compare equal by accident.
template <std::size_t N>
bv::base::SecretArray<N> filled(std::uint8_t value) {
    bv::base::SecretArray<N> out;
    out.bytes.fill(value);
    return out;
}

// Fits kinds that carry no details. Length errors also hold a name and two sizes, so the tests
// build those with OpaqueError::size.
HandshakeError opaque_error(OpaqueError::Kind kind) { return HandshakeError::opaque(OpaqueError{.kind = kind}); }

// One registered password and one started client login. Tests change copies of the messages, so
// each case starts from the same genuine exchange.
struct Fixture {
    Params params{.stretch = identity_stretch,
                  .client_identity = as_bytes("client"),
                  .server_identity = as_bytes("server"),
                  .context = as_bytes("connection")};
    ServerSetup setup;
    RegistrationRecord record;
    ClientLoginStart client;
    ServerLoginRandom server_random;

    // Order matters: the server's setup answers the registration, and the finished registration
    // gives the record that respond() needs. value() throws if a step fails, so no test goes on
    // with half a setup.
    Fixture() {
        setup.oprf_seed = filled<64>(1);
        setup.server = derive_dh_key_pair(filled<32>(2).view()).value();
        auto registration = client_registration_start(as_bytes(password), random_scalar()).value();
        auto response = server_registration_response(setup, registration.request, as_bytes(credential)).value();
        record = client_registration_finish(as_bytes(password), registration.blind, response, params, filled<32>(3))
                     .value()
                     .record;
        ClientLoginRandom random;
        // The blind is drawn anew for each Fixture, unlike the nonces and seeds, so messages can
        // only be compared within one Fixture.
        random.blind = random_scalar();
        random.nonce = filled<32>(4);
        random.keyshare_seed = filled<32>(5);
        client = client_login_start(as_bytes(password), random).value();
        server_random.masking_nonce = filled<32>(6);
        server_random.nonce = filled<32>(7);
        server_random.keyshare_seed = filled<32>(8);
    }

    // Reuses the stored server randomness, so equal input gives an equal ke2 and two answers can
    // be compared byte for byte.
    Result<ServerLoginStart> respond(ByteView ke1) const {
        return server_login_start(setup, record, as_bytes(credential), ke1, params, server_random);
    }
};

TEST(OpaqueCore, LongerMessagesAreJudgedByTheirPrefix) {
    const Fixture f;
    auto exact = f.respond(f.client.ke1);
    ASSERT_TRUE(exact);
    Bytes ke1(f.client.ke1.begin(), f.client.ke1.end());
    ke1.insert(ke1.end(), {1, 2, 3});
    auto longer = f.respond(ke1);
    ASSERT_TRUE(longer);
    // Equal answers show that the three extra bytes are ignored and do not enter the transcript
    // either; otherwise the server's MAC would differ.
    EXPECT_EQ(longer->ke2, exact->ke2);

    Bytes ke2(exact->ke2.begin(), exact->ke2.end());
    ke2.push_back(9);
    auto finish = client_login_finish(f.client.state, as_bytes(password), ke2, f.params);
    ASSERT_TRUE(finish) << finish.error().debug();
    EXPECT_TRUE(server_login_finish(exact->state, finish->ke3));
    // Both sides must derive the same session key although the client was given a ke2 with a byte
    // appended.
    EXPECT_TRUE(std::ranges::equal(server_login_finish(exact->state, finish->ke3)->bytes, finish->session_key.bytes));
}

TEST(OpaqueCore, ClientCheckOutcomes) {
    const Fixture f;
    const Ke2 ke2 = f.respond(f.client.ke1).value().ke2;
    // Applies one change to a fresh copy of the genuine ke2 and runs the client's check on it, so
    // changes do not add up between cases.
    auto with = [&](auto change, std::string_view typed = password) {
        Ke2 copy = ke2;
        change(copy);
        return client_login_finish(f.client.state, as_bytes(typed), copy, f.params);
    };
    auto keep = [](Ke2&) {};
    const auto invalid_login = std::unexpected(opaque_error(OpaqueError::Kind::InvalidLogin));
    const auto serialization = std::unexpected(opaque_error(OpaqueError::Kind::Serialization));

    EXPECT_TRUE(with(keep));
    // A wrong password gives the same error as a tampered envelope or MAC, so the caller cannot
    // tell them apart by it.
    EXPECT_EQ(with(keep, "hunter3"), invalid_login);
    // The masked server key and envelope, then the server's MAC.
    EXPECT_EQ(with([](Ke2& m) { m[100] ^= 1; }), invalid_login);
    // The MAC fills the end of the message, so flipping a bit of the last byte leaves the other
    // fields intact.
    EXPECT_EQ(with([](Ke2& m) { m[ke2_size - 1] ^= 1; }), invalid_login);
    // The evaluated element, then the server's keyshare, not in the group.
    EXPECT_EQ(with([](Ke2& m) { std::fill_n(m.begin(), element_size, 0xFF); }), serialization);
    // The server's keyshare starts at 224, after the element (32), masking nonce (32), masked part
    // (128) and server nonce (32). All zeros encode the identity, which is refused as a key share.
    EXPECT_EQ(with([](Ke2& m) { std::fill_n(m.begin() + 224, element_size, 0); }), serialization);
    // A server that hands the blinded element back.
    EXPECT_EQ(with([&](Ke2& m) { std::copy_n(f.client.ke1.begin(), element_size, m.begin()); }),
              std::unexpected(opaque_error(OpaqueError::Kind::ReflectedValue)));
    // One byte short is reported as a length error with the needed and given sizes, not as a
    // failed login.
    EXPECT_EQ(client_login_finish(f.client.state, as_bytes(password), ByteView(ke2).first(ke2_size - 1), f.params),
              std::unexpected(HandshakeError::opaque(OpaqueError::size("ke2", ke2_size, ke2_size - 1))));
}

TEST(OpaqueCore, IdentitiesAndContextAreBoundIntoTheLogin) {
    const Fixture f;
    // The server answers with the original params; only the client's side changes below, one field
    // per case.
    const Ke2 ke2 = f.respond(f.client.ke1).value().ke2;
    struct Case {
        const char* name;
        Params params;
    };
    const Params base = f.params;
    const Case cases[] = {
        {"client identity", {base.stretch, as_bytes("other"), base.server_identity, base.context}},
        {"server identity", {base.stretch, base.client_identity, as_bytes("other"), base.context}},
        {"context", {base.stretch, base.client_identity, base.server_identity, as_bytes("other")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client_login_finish(f.client.state, as_bytes(password), ke2, c.params),
                  std::unexpected(opaque_error(OpaqueError::Kind::InvalidLogin)));
    }
}

TEST(OpaqueCore, FakeRecordNeverOpens) {
    const Fixture f;
    // The private half of the generated key is dropped at once. The server still answers as for a
    // real record, and only the client's check fails, as with a wrong password.
    const RegistrationRecord fake = fake_record(generate_key_pair().public_key, filled<64>(9));
    // Called directly because respond() always uses the registered record.
    auto answer = server_login_start(f.setup, fake, as_bytes(credential), f.client.ke1, f.params, f.server_random);
    ASSERT_TRUE(answer);
    EXPECT_EQ(client_login_finish(f.client.state, as_bytes(password), answer->ke2, f.params),
              std::unexpected(opaque_error(OpaqueError::Kind::InvalidLogin)));
}

}  // namespace

TEST(OpaqueCore, ElementsWithTheTopBitSetDoNotDecode) {
    // 31 zero bytes and 0x80: a second spelling of the identity that
    // libsodium's own check lets through.
    Bytes identity_twin(32, 0x00);
    // The encoding is little-endian, so the last byte holds the highest bits and 0x80 sets only
    // the top one.
    identity_twin[31] = 0x80;
    EXPECT_EQ(decode_element(identity_twin).error(), opaque_error(OpaqueError::Kind::Serialization));

    Fixture f;
    Bytes ke1(f.client.ke1.begin(), f.client.ke1.end());
    // ke1 is the blinded element (32 bytes), the client nonce (32) and the key share, hence offset
    // 64. The server must refuse the bad spelling there too, not only in decode_element.
    std::ranges::copy(identity_twin, ke1.begin() + 64);  // as the client's key share
    EXPECT_EQ(f.respond(ke1).error(), opaque_error(OpaqueError::Kind::Serialization));
}
