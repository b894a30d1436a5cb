// The host password records and the two-slot login, with the real Argon2id
// stretching (each registration and each controller check takes one).

#include <bv/base/bytes.hpp>
#include <bv/crypto/opaque.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

using namespace bv::crypto;
using bv::base::as_bytes;
using bv::base::Bytes;
using bv::base::ByteView;

namespace {

using Context = std::array<std::uint8_t, 32>;

PublicKey host_key(std::uint8_t fill) {
    PublicKey key;
    key.fill(fill);
    return key;
}

Context context(std::uint8_t fill) {
    Context c;
    c.fill(fill);
    return c;
}

HandshakeError opaque_error(OpaqueError::Kind kind) { return HandshakeError::opaque(OpaqueError{.kind = kind}); }

const PublicKey host = host_key(0x11);
const Context connection = context(0x22);

PasswordRecords records_with(std::string_view random_password, std::string_view preset_password) {
    PasswordRecords records = new_password_records(host);
    if (!random_password.empty()) {
        EXPECT_TRUE(opaque_register(records, password_slot_random, as_bytes(random_password)));
    }
    if (!preset_password.empty()) {
        EXPECT_TRUE(opaque_register(records, password_slot_preset, as_bytes(preset_password)));
    }
    return records;
}

struct Attempt {
    Result<std::optional<ClientLoginMatch>> outcome;
    PendingServerLogin pending;
};

// One whole exchange up to the controller's decision; the host keeps its
// pending login for the third message.
Attempt attempt(const PasswordRecords& records, std::string_view password, const PublicKey& identifier = host,
                const Context& client_context = connection, const Context& host_context = connection,
                const StartElsewhere& elsewhere = {}) {
    auto client = opaque_client_start(as_bytes(password));
    EXPECT_TRUE(client);
    auto server = opaque_server_start(records, client->ke1_random, client->ke1_preset, host_context);
    EXPECT_TRUE(server);
    auto outcome = opaque_client_finish(std::move(client->pending), as_bytes(password), server->ke2_random,
                                        server->ke2_preset, identifier, client_context, elsewhere);
    return {std::move(outcome), std::move(server->pending)};
}

// The controller chose `slot` and the host accepts its third message for it.
void expect_login(const Attempt& a, std::uint8_t slot) {
    ASSERT_TRUE(a.outcome) << a.outcome.error().debug();
    ASSERT_TRUE(*a.outcome);
    EXPECT_EQ((*a.outcome)->slot, slot);
    EXPECT_EQ(opaque_server_finish(a.pending, slot, (*a.outcome)->ke3), slot);
}

// Neither slot matched, and neither check failed.
void expect_no_match(const Attempt& a) {
    ASSERT_TRUE(a.outcome) << a.outcome.error().debug();
    EXPECT_FALSE(*a.outcome);
}

TEST(OpaqueStretch, MatchesAnIndependentArgon2idImplementation) {
    // The input is the OPRF output of RFC 9497 A.1.1 vector 1; the answer
    // was computed with libargon2 (m = 65536 KiB, t = 3, p = 1, v = 0x13,
    // zero 16-byte salt, 64-byte output).
    auto input = bv::base::from_hex(
        "527759c3d9366f277d8c6020418d96bb393ba2afb20ff90df23fb7708264e2f3"
        "ab9135e3bd69955851de4b1f9fe8a0973396719b7912ba9ee8aa7d0b5e24bcf6");
    ASSERT_TRUE(input);
    opaque::Secret64 oprf_output;
    std::ranges::copy(*input, oprf_output.data());
    auto stretched = opaque_stretch(oprf_output);
    ASSERT_TRUE(stretched);
    EXPECT_EQ(bv::base::to_hex(stretched->view()),
              "84897ef241cb6b7f069c2852c5f3ad079ee815a8642263a2e6e2433dea100e92"
              "02ffe6d0a123c488d0a8b42f441b2999449a618812493d539c967821de17c3de");
}

TEST(OpaqueLogin, EmptyPresetSlotAnswersAndNeverMatches) {
    const PasswordRecords records = records_with("correct horse", "");
    // A wrong password leaves the decision to the empty preset slot: its
    // 320-byte fake answer gives no match, not an error.
    expect_no_match(attempt(records, "battery staple"));
    expect_login(attempt(records, "correct horse"), password_slot_random);
}

TEST(OpaqueLogin, PresetSlotAloneMatchesAsSlotTwo) {
    const PasswordRecords records = records_with("", "preset secret");
    Attempt a = attempt(records, "preset secret");
    expect_login(a, password_slot_preset);
    // The same message does not prove the other slot.
    ASSERT_TRUE(a.outcome && *a.outcome);
    EXPECT_EQ(opaque_server_finish(a.pending, password_slot_random, (*a.outcome)->ke3),
              std::unexpected(opaque_error(OpaqueError::Kind::InvalidLogin)));
}

TEST(OpaqueLogin, SamePasswordInBothSlotsReportsSlotOne) {
    const PasswordRecords records = records_with("shared", "shared");
    expect_login(attempt(records, "shared"), password_slot_random);
}

TEST(OpaqueLogin, PasswordThatFitsNeitherSlotGivesNoResult) {
    const PasswordRecords records = records_with("one", "two");
    expect_no_match(attempt(records, "three"));
}

TEST(OpaqueLogin, AnotherContextOrServerIdentifierNeverMatches) {
    const PasswordRecords records = records_with("pw", "");
    struct Case {
        const char* name;
        PublicKey identifier;
        Context client_context;
    };
    const Case cases[] = {
        {"another connection", host, context(0x23)},
        {"another host key", host_key(0x12), connection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_no_match(attempt(records, "pw", c.identifier, c.client_context, connection));
    }
}

TEST(OpaqueLogin, RegisteringAgainReplacesTheRecord) {
    PasswordRecords records = records_with("old password", "");
    ASSERT_TRUE(opaque_register(records, password_slot_random, as_bytes("new password")));
    expect_no_match(attempt(records, "old password"));
    expect_login(attempt(records, "new password"), password_slot_random);
}

TEST(OpaqueLogin, ThirdMessageIsJudgedByItsFirst64Bytes) {
    const PasswordRecords records = records_with("pw", "");
    Attempt a = attempt(records, "pw");
    ASSERT_TRUE(a.outcome && *a.outcome);
    const opaque::Ke3 ke3 = (*a.outcome)->ke3;

    Bytes longer(ke3.begin(), ke3.end());
    longer.push_back(0xA5);
    EXPECT_EQ(opaque_server_finish(a.pending, password_slot_random, longer), password_slot_random);

    Bytes forged(ke3.begin(), ke3.end());
    forged[10] ^= 1;
    EXPECT_EQ(opaque_server_finish(a.pending, password_slot_random, forged),
              std::unexpected(opaque_error(OpaqueError::Kind::InvalidLogin)));

    const ByteView shorter = ByteView(ke3).first(63);
    EXPECT_EQ(opaque_server_finish(a.pending, password_slot_random, shorter),
              std::unexpected(HandshakeError::opaque(OpaqueError::size("mac", 64, 63))));
    EXPECT_EQ(opaque_server_finish(a.pending, password_slot_random, {}),
              std::unexpected(HandshakeError::opaque(OpaqueError::size("mac", 64, 0))));
    for (std::uint8_t slot : {0, 3, 255}) {
        EXPECT_EQ(opaque_server_finish(a.pending, slot, ke3),
                  std::unexpected(opaque_error(OpaqueError::Kind::InvalidLogin)));
    }
}

TEST(OpaqueLogin, ErrorsOfTheSlotChecks) {
    const PasswordRecords records = records_with("pw", "");
    auto client = opaque_client_start(as_bytes("pw"));
    ASSERT_TRUE(client);
    auto server = opaque_server_start(records, client->ke1_random, client->ke1_preset, connection);
    ASSERT_TRUE(server);
    const ByteView short_ke2 = ByteView(server->ke2_random).first(319);
    const auto short_error = std::unexpected(HandshakeError::opaque(OpaqueError::size("ke2", 320, 319)));

    // A random slot that fails decides the call even when preset would not.
    EXPECT_EQ(opaque_client_finish(client->pending, as_bytes("pw"), short_ke2, server->ke2_preset, host, connection),
              short_error);
    // A random slot without a match leaves the decision to preset, errors too.
    EXPECT_EQ(opaque_client_finish(client->pending, as_bytes("wrong"), server->ke2_random,
                                   ByteView(server->ke2_preset).first(319), host, connection),
              short_error);
}

// Where the preset slot's check goes: a pool whose threads are all busy
// never starts it, a starter may fail, a thread may start it late. The
// caller's answer is the same each time.
TEST(OpaqueLogin, PresetCheckIsRunByTheCallerWhenNobodyElseBeginsIt) {
    const auto records = records_with("", "preset");
    std::vector<std::function<void()>> late;
    const std::vector<StartElsewhere> starters{
        [](std::function<void()>) {},
        [](std::function<void()>) { throw std::runtime_error("no thread"); },
        [&](std::function<void()> work) { late.push_back(std::move(work)); },
    };
    for (const auto& starter : starters) expect_login(attempt(records, "preset", host, connection, connection, starter), 2);
    ASSERT_EQ(late.size(), 1u);
    late.front()();  // after the caller has finished it: does nothing
}

TEST(OpaqueServerStart, FirstMessagesMustDecode) {
    const PasswordRecords records = new_password_records(host);
    auto client = opaque_client_start(as_bytes("pw"));
    ASSERT_TRUE(client);
    const Bytes valid(client->ke1_random.begin(), client->ke1_random.end());
    Bytes longer = valid;
    longer.push_back(0);
    Bytes bad_element = valid;
    bad_element[0] ^= 0xFF;  // no longer a canonical element
    Bytes identity_keyshare = valid;
    std::fill(identity_keyshare.begin() + 64, identity_keyshare.end(), 0);

    struct Case {
        const char* name;
        Bytes ke1;
        std::optional<HandshakeError> error;
    };
    const Case cases[] = {
        {"exact", valid, std::nullopt},
        {"one byte more", longer, std::nullopt},
        {"one byte short", Bytes(valid.begin(), valid.end() - 1), HandshakeError::opaque(OpaqueError::size("ke1", 96, 95))},
        {"a bare blinded element", Bytes(valid.begin(), valid.begin() + 32),
         HandshakeError::opaque(OpaqueError::size("ke1", 96, 32))},
        {"bad element", bad_element, opaque_error(OpaqueError::Kind::Serialization)},
        {"identity keyshare", identity_keyshare, opaque_error(OpaqueError::Kind::Serialization)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool in_random : {true, false}) {
            auto server = in_random ? opaque_server_start(records, c.ke1, valid, connection)
                                    : opaque_server_start(records, valid, c.ke1, connection);
            if (c.error) {
                EXPECT_EQ(server, std::unexpected(*c.error));
            } else {
                EXPECT_TRUE(server) << server.error().debug();
            }
        }
    }
}

}  // namespace
