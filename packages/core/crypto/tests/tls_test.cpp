/*
 * Drives TLS sessions between device identities, mostly by passing records in memory, and checks
 * what both ends report. The fixture makes an agent and a controller identity and one config for
 * each, with a shared verifier; a test alters a config first and then creates its sessions from
 * it. Refused handshakes are a table of such alterations run by one parameterised test. Other
 * tests check the provider, the ALPN names and the binding context without a session, and the last
 * one compares the lines printed by two processes talking over TCP.
 */
#include <bv/base/bytes.hpp>
#include <bv/crypto/constants.hpp>
#include <bv/crypto/tls.hpp>

#include "support/tls_exchange.hpp"

#include <gnutls/abstract.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>

using namespace bv::crypto;
using bv::base::as_bytes;
using bv::base::Bytes;
using bv::base::ByteView;
using bv::base::to_hex;

namespace {

using bv::crypto::testing::must;

std::uint64_t now_seconds() { return std::uint64_t(std::time(nullptr)); }

TlsIdentity make_identity() { return must(load_tls_identity(must(generate_identity()), now_seconds())); }

// Credentials presenting `chain` exactly as given, with `key`, which need
// not belong to the first certificate. (gnutls_certificate_set_x509_key
// would drop certificates that do not chain to the first.)
std::shared_ptr<const CertificateCredentials> credentials_for(std::vector<const Bytes*> chain,
                                                              const DeviceIdentity* key) {
    auto credentials = must(CertificateCredentials::create());
    // Without a key the credentials stay empty, which is how a client with no certificate is made.
    if (key) {
        std::vector<gnutls_pcert_st> pcerts(chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            gnutls_datum_t der{const_cast<unsigned char*>(chain[i]->data()), unsigned(chain[i]->size())};
            EXPECT_EQ(gnutls_pcert_import_x509_raw(&pcerts[i], &der, GNUTLS_X509_FMT_DER, 0), 0);
        }
        auto x509_key = must(X509PrivateKey::from_ed25519(*key));
        gnutls_privkey_t private_key = nullptr;
        gnutls_privkey_init(&private_key);
        // The copy flag gives private_key its own key material, so x509_key may be destroyed at
        // the end of this block.
        EXPECT_EQ(gnutls_privkey_import_x509(private_key, x509_key.get(), GNUTLS_PRIVKEY_IMPORT_COPY), 0);
        // Without this flag GnuTLS compares the key with the first certificate and refuses a pair
        // that does not match, which the cases signing with another key rely on.
        gnutls_certificate_set_flags(credentials.get(), GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
        // The credentials take ownership of the certificates and the key.
        EXPECT_GE(gnutls_certificate_set_key(credentials.get(), nullptr, 0, pcerts.data(), int(pcerts.size()),
                                             private_key),
                  0);
    }
    return std::make_shared<const CertificateCredentials>(std::move(credentials));
}

using bv::crypto::testing::exchange;
using bv::crypto::testing::Outcome;

std::string text_of(const Result<void>& r) { return r ? "ok" : r.error().tls_text(); }

// The result borrows the caller's bytes. A temporary argument lives only to the end of the full
// expression, so the view must be used up there, as in parse_alpn(view_of(...), 1).
std::optional<ByteView> view_of(const std::optional<Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return ByteView(*bytes);
}

// Counting bytes make a shifted or reordered session id visible in the expected hexadecimal text
// further down.
constexpr std::uint8_t session_id[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// GnuTLS reads every certificate, its own and the peer's, with libtasn1,
// which refuses object identifier arcs wider than 64 bits. The text of that
// refusal when it applies to device certificates, nothing when they load.
std::optional<std::string> device_certificates_unreadable() {
    // Tries a real, newly made certificate, so the answer depends on the library in use and not on
    // its version number.
    auto loaded = X509Certificate::from_der(make_identity().certificate);
    if (loaded) return std::nullopt;
    return "the installed GnuTLS cannot read device certificates: " + loaded.error().tls_text();
}

// A macro because GTEST_SKIP returns from the function it stands in. From SetUp this also keeps
// the test body from running; the do-while makes it a single statement.
#define SKIP_WITHOUT_DEVICE_CERTIFICATES()                                        \
    do {                                                                          \
        if (auto unreadable = device_certificates_unreadable()) GTEST_SKIP() << *unreadable; \
    } while (false)

// The identities and the verifier are made with the object, the configs only in SetUp, after the
// skip check. Test bodies may therefore change a config freely, as long as they do so before
// creating the session that uses it.
class Tls : public ::testing::Test {
public:
    void SetUp() override {
        SKIP_WITHOUT_DEVICE_CERTIFICATES();
        server_config = must(server_tls_config(agent, verifier));
        client_config = must(client_tls_config(controller, verifier));
    }

    TlsIdentity agent = make_identity();
    TlsIdentity controller = make_identity();
    SharedVerifier verifier = new_device_cert_verifier();
    TlsConfig server_config;
    TlsConfig client_config;
};

TEST_F(Tls, DeviceCertificatesOnBothEndsGiveOneSessionWithTheSameBinding) {
    auto server = must(TlsSession::create(server_config));
    auto client = must(TlsSession::create(client_config));
    auto outcome = exchange(client, server);
    ASSERT_TRUE(outcome.client) << text_of(outcome.client);
    ASSERT_TRUE(outcome.server) << text_of(outcome.server);
    EXPECT_FALSE(client.is_handshaking());
    EXPECT_FALSE(server.is_handshaking());

    EXPECT_EQ(gnutls_protocol_get_version(client.native()), GNUTLS_TLS1_3);
    EXPECT_EQ(gnutls_cipher_get(client.native()), GNUTLS_CIPHER_AES_256_GCM);
    EXPECT_EQ(gnutls_sign_algorithm_get(server.native()), GNUTLS_SIGN_EDDSA_ED25519);
    // The expected group depends on the GnuTLS in use: one that knows the hybrid group must choose
    // it, an older one must settle on plain X25519.
    const bool hybrid = gnutls_group_get_id("X25519-MLKEM768") != GNUTLS_GROUP_INVALID;
    EXPECT_STREQ(gnutls_group_get_name(gnutls_group_get(client.native())), hybrid ? "X25519-MLKEM768" : "X25519");
    EXPECT_EQ(gnutls_session_is_resumed(client.native()), 0);

    for (auto* end : {&client, &server}) {
        auto version = parse_alpn(view_of(end->alpn_protocol()), 1);
        ASSERT_TRUE(version);
        EXPECT_EQ(*version, 1);
    }
    char name[64];
    // In and out: the buffer size going in, the length of the name coming back.
    size_t name_size = sizeof name;
    unsigned type = 0;
    ASSERT_EQ(gnutls_server_name_get(server.native(), name, &name_size, &type, 0), 0);
    EXPECT_EQ(std::string_view(name, name_size), constants::device_server_name);

    auto at_server = server.peer_certificates();
    auto at_client = client.peer_certificates();
    ASSERT_EQ(at_server.size(), 1u);
    ASSERT_EQ(at_client.size(), 1u);
    // Each end must hold the other's certificate byte for byte, because the binding below takes
    // digests of these bytes.
    EXPECT_EQ(at_server[0], controller.certificate);
    EXPECT_EQ(at_client[0], agent.certificate);
    // Verification yields the long-term identity key, not the TLS key that signed the handshake.
    EXPECT_EQ(must(verify_device_cert(at_server[0], now_seconds())), controller.identity.public_key());

    // Each end builds the record from its own certificate and the one it received.
    auto server_value = binding_value(server, binding_context(7, session_id, agent.certificate, at_server[0]));
    auto client_value = binding_value(client, binding_context(7, session_id, at_client[0], controller.certificate));
    ASSERT_TRUE(server_value && client_value);
    EXPECT_EQ(*server_value, *client_value);
    // Only the partner id differs, 8 instead of 7, and that alone must change the exported value.
    auto other = binding_context(8, session_id, agent.certificate, controller.certificate);
    EXPECT_NE(*binding_value(client, other), *client_value);
}

TEST_F(Tls, PlaintextFlowsBothWaysAndCloseNotifyReachesThePeer) {
    auto server = must(TlsSession::create(server_config));
    auto client = must(TlsSession::create(client_config));
    ASSERT_TRUE(exchange(client, server).server);

    // A TLS record holds at most 16384 bytes of plaintext, so 100000 bytes need at least seven.
    Bytes big(100000, 0x5A);  // several records
    EXPECT_EQ(client.write_plaintext(big), big.size());
    server.receive(client.take_pending_records());
    ASSERT_TRUE(server.process());
    Bytes got;
    EXPECT_EQ(server.read_plaintext(got), big.size());
    EXPECT_EQ(got, big);

    EXPECT_EQ(server.write_plaintext(as_bytes("answer")), 6u);
    server.send_close_notify();
    // Nothing is accepted after the close, but the answer written before it must still arrive.
    EXPECT_EQ(server.write_plaintext(as_bytes("late")), 0u);
    client.receive(server.take_pending_records());
    ASSERT_TRUE(client.process());
    got.clear();
    client.read_plaintext(got);
    EXPECT_EQ(got, bv::base::to_bytes("answer"));
    EXPECT_TRUE(client.peer_closed());
    // A close ends one direction only: the client has seen the server's, and has sent none itself.
    EXPECT_FALSE(server.peer_closed());
}

TEST_F(Tls, DataSentWithTheClientsLastHandshakeFlightArrivesWithTheHandshake) {
    auto server = must(TlsSession::create(server_config));
    auto client = must(TlsSession::create(client_config));
    // The steps are done by hand because exchange would deliver the client's last flight before
    // any data could be added to it. In TLS 1.3 the client finishes first, so it may write while
    // the server still waits for its Finished.
    ASSERT_TRUE(client.process());
    server.receive(client.take_pending_records());
    ASSERT_TRUE(server.process());
    client.receive(server.take_pending_records());
    ASSERT_TRUE(client.process());
    ASSERT_FALSE(client.is_handshaking());
    EXPECT_EQ(client.write_plaintext(as_bytes("first")), 5u);

    server.receive(client.take_pending_records());  // Finished and data in one read
    ASSERT_TRUE(server.process());
    EXPECT_FALSE(server.is_handshaking());
    Bytes got;
    server.read_plaintext(got);
    EXPECT_EQ(got, bv::base::to_bytes("first"));
}

TEST_F(Tls, NothingIsWrittenOrExportedBeforeTheHandshakeCompletes) {
    auto client = must(TlsSession::create(client_config));
    // One step without a server produces the hello and leaves the client waiting, with no keys to
    // write or export with.
    ASSERT_TRUE(client.process());
    EXPECT_TRUE(client.is_handshaking());
    EXPECT_EQ(client.write_plaintext(as_bytes("early")), 0u);
    EXPECT_FALSE(binding_value(client, binding_context(1, session_id, {}, {})));
}

TEST_F(Tls, AHandshakeWithNoCommonProtocolCompletesWithoutOne) {
    // The server keeps its own list, so the two have no name in common. The handshake itself must
    // still succeed; it is parse_alpn that reports the absence to the caller.
    client_config.alpn = {"other/1"};
    auto server = must(TlsSession::create(server_config));
    auto client = must(TlsSession::create(client_config));
    auto outcome = exchange(client, server);
    ASSERT_TRUE(outcome.client && outcome.server);
    EXPECT_EQ(parse_alpn(view_of(server.alpn_protocol()), 1).error().kind, AlpnFailure::Kind::Missing);
    EXPECT_EQ(parse_alpn(view_of(client.alpn_protocol()), 1).error().kind, AlpnFailure::Kind::Missing);
}

TEST_F(Tls, SavedSessionDataDoesNotResumeTheNextConnection) {
    auto server = must(TlsSession::create(server_config));
    auto client = must(TlsSession::create(client_config));
    ASSERT_TRUE(exchange(client, server).server);
    // Let any post-handshake message (a ticket, were one sent) arrive.
    client.write_plaintext(as_bytes("x"));
    server.receive(client.take_pending_records());
    ASSERT_TRUE(server.process());
    // An empty queue here means the server answered the first data with no ticket or other
    // message.
    EXPECT_FALSE(server.has_pending_records());

    gnutls_datum_t saved{};
    ASSERT_EQ(gnutls_session_get_data2(client.native(), &saved), 0);
    auto server2 = must(TlsSession::create(server_config));
    auto client2 = must(TlsSession::create(client_config));
    // The saved state is offered to a new client session, so that a server willing to resume would
    // have the chance to.
    gnutls_session_set_data(client2.native(), saved.data, saved.size);
    // gnutls_session_get_data2 allocates this buffer and leaves it to the caller to free.
    gnutls_free(saved.data);
    ASSERT_TRUE(exchange(client2, server2).server);
    EXPECT_EQ(gnutls_session_is_resumed(server2.native()), 0);
    EXPECT_EQ(server2.peer_certificates().size(), 1u);  // a full handshake with certificates
}

// ---------------------------------------------------------------------------
// Refused handshakes: one end is odd, the other is a normal device end.

struct Refusal {
    // The name becomes part of the test's name, so it must be unique and hold only letters and
    // digits.
    const char* name;
    std::function<void(Tls&, TlsConfig&, TlsConfig&)> alter;  // (fixture, client, server)
    // Usually one text is the refusing end's own reason and the other the alert it sent, so the
    // pair also tells which end refused.
    const char* server_text;
    const char* client_text;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of a dump of the
// object's bytes.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class TlsRefusals : public Tls, public ::testing::WithParamInterface<Refusal> {};

// What the other end reports: the alert the refusing end sent.
const char* const bad_certificate = "A TLS fatal alert has been received. (Certificate is bad)";
const char* const decrypt_error = "A TLS fatal alert has been received. (Decrypt error)";
const char* const handshake_failed = "A TLS fatal alert has been received. (Handshake failed)";

TlsIdentity& spare_identity() {
    // Made on first use, inside a running test, and kept until the program ends, so pointers to
    // its certificate stay valid. It is shared by the cases, which only read it.
    static TlsIdentity spare = make_identity();
    return spare;
}

// The lambdas run inside the test, not when this table is initialised, so each works on the
// configs and identities of its own fixture.
const Refusal refusals[] = {
    {"Tls12OnlyClient",
     [](Tls&, TlsConfig& client, TlsConfig&) {
         client.provider = must(TlsProvider::from_priorities("NORMAL:-VERS-ALL:+VERS-TLS1.2"));
     },
     "No supported cipher suites have been found.", handshake_failed},
    {"ClientOffersOnlyEcdsaSignatures",
     [](Tls&, TlsConfig& client, TlsConfig&) {
         // The server has only an Ed25519 certificate, so a client that accepts no Ed25519
         // signature leaves it nothing to sign with.
         client.provider = must(TlsProvider::from_priorities(
             "NONE:+VERS-TLS1.3:+AES-256-GCM:+AEAD:+SIGN-ECDSA-SECP256R1-SHA256:+GROUP-X25519:+CTYPE-X509"));
     },
     "No supported cipher suites have been found.", handshake_failed},
    {"ClientWithoutCertificate",
     [](Tls&, TlsConfig& client, TlsConfig&) { client.credentials = credentials_for({}, nullptr); },
     "Certificate is required.", "A TLS fatal alert has been received. (Certificate is required)"},
    {"ClientSendsTwoDeviceCertificates",
     [](Tls& t, TlsConfig& client, TlsConfig&) {
         // The first certificate is the right one and fits the key, so the extra second one is the
         // only thing to object to.
         client.credentials = credentials_for({&t.controller.certificate, &spare_identity().certificate},
                                              &t.controller.tls_key);
     },
     "device certificates have no chain", bad_certificate},
    {"ServerSendsTwoDeviceCertificates",
     [](Tls& t, TlsConfig&, TlsConfig& server) {
         server.credentials = credentials_for({&t.agent.certificate, &spare_identity().certificate},
                                              &t.agent.tls_key);
     },
     bad_certificate, "device certificates have no chain"},
    {"ClientSignsWithAnotherKey",
     [](Tls& t, TlsConfig& client, TlsConfig&) {
         // The certificate is genuine and passes its own check. The handshake signature, made with
         // the spare key, is what fails.
         client.credentials = credentials_for({&t.controller.certificate}, &spare_identity().tls_key);
     },
     "Public key signature verification has failed.", decrypt_error},
    {"ServerSignsWithAnotherKey",
     [](Tls& t, TlsConfig&, TlsConfig& server) {
         server.credentials = credentials_for({&t.agent.certificate}, &spare_identity().tls_key);
     },
     decrypt_error, "Public key signature verification has failed."},
    {"ClientCertificateOutsideItsValidity",
     [](Tls&, TlsConfig&, TlsConfig& server) {
         // A copy, because both configs point to the same verifier: changing that one would move
         // the client's clock too, and the client would then refuse the agent's certificate.
         auto late = std::make_shared<DeviceCertVerifier>(*server.verifier);
         // 200 days, or 17'280'000 seconds, ahead of the real time.
         late->now_override = now_seconds() + 200 * 86400;
         server.verifier = late;
     },
     "identity check failed: certificate outside its validity", bad_certificate},
};

TEST_P(TlsRefusals, HandshakeFailsOnBothEnds) {
    const Refusal& r = GetParam();
    // Must come before the sessions are created, since they are built from these configs.
    r.alter(*this, client_config, server_config);
    auto server = must(TlsSession::create(server_config));
    auto client = must(TlsSession::create(client_config));
    // A TLS 1.3 client can complete its side before the server has judged its certificate. The
    // refusal then reaches it as an alert in a later step, and exchange keeps that later result in
    // place of the earlier success.
    auto outcome = exchange(client, server);
    EXPECT_FALSE(outcome.server) << "server";
    EXPECT_FALSE(outcome.client) << "client";
    EXPECT_EQ(text_of(outcome.server), r.server_text);
    EXPECT_EQ(text_of(outcome.client), r.client_text);
    // A failed end stays failed.
    EXPECT_EQ(text_of(client.process()), text_of(outcome.client));
    // A refused handshake must leave no value that could bind anything to it.
    EXPECT_FALSE(binding_value(server, binding_context(1, session_id, {}, {})));
}

// The name replaces the default numeric suffix, so a failing case can be picked out and run by
// name.
INSTANTIATE_TEST_SUITE_P(Cases, TlsRefusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer may send any alert number; one GnuTLS has no name for, also above
// every number it lists, is reported by its number.
TEST_F(Tls, AFatalAlertIsReportedByItsNameOrItsNumber) {
    const std::pair<std::uint8_t, std::string> cases[] = {
        {40, handshake_failed},
        {162, "A TLS fatal alert has been received. (alert 162)"},
        {255, "A TLS fatal alert has been received. (alert 255)"},
    };
    for (const auto& [number, expected] : cases) {
        // A new client for each case, because a session that has received a fatal alert stays
        // failed.
        auto client = must(TlsSession::create(client_config));
        ASSERT_TRUE(client.process());  // its hello
        // Sent unencrypted, which the client can read because no server hello has come and no keys
        // exist yet. Only the last byte changes between cases.
        const std::uint8_t fatal_alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, number};
        client.receive(fatal_alert);
        EXPECT_EQ(text_of(client.process()), expected) << int(number);
    }
}

// ---------------------------------------------------------------------------

TEST(TlsVerifier, DebugTextNamesTheTypeAndBothFields) {
    auto verifier = new_device_cert_verifier();
    EXPECT_EQ(verifier->debug(),
              "DeviceCertVerifier { provider: TlsProvider { priorities: \"" + verifier->provider->priorities() +
                  "\" }, now_override: None }");
    // The second field is the fixed clock, so 42 must show up where the default verifier prints
    // None.
    DeviceCertVerifier fixed{verifier->provider, 42};
    EXPECT_TRUE(fixed.debug().ends_with("now_override: Some(42) }"));
}

TEST(TlsProviderTest, PrefersAes256ThenFallsBackThroughItsListsOnly) {
    auto provider = tls_provider();
    EXPECT_TRUE(provider->priorities().ends_with("+GROUP-X25519:+GROUP-SECP256R1"));
    // Two calls give two distinct provider objects, so a holder does not share its own with later
    // callers.
    EXPECT_NE(tls_provider(), provider);
    std::array<std::uint8_t, 32> a{}, b{};
    provider->random(a);
    provider->random(b);
    // Two equal draws of 32 random bytes are too unlikely to make this test flaky.
    EXPECT_NE(a, b);
}

TEST_F(Tls, APeerLimitedToTheLastSuiteAndGroupOfTheListsIsServed) {
    // Only the client is narrowed. The server keeps its default lists and has to go down to the
    // end of both to find a match.
    client_config.provider = must(TlsProvider::from_priorities(
        "NONE:+VERS-TLS1.3:+CHACHA20-POLY1305:+AEAD:+SIGN-EDDSA-ED25519:+GROUP-SECP256R1:+CTYPE-X509"));
    auto server = must(TlsSession::create(server_config));
    auto client = must(TlsSession::create(client_config));
    auto outcome = exchange(client, server);
    ASSERT_TRUE(outcome.client && outcome.server) << text_of(outcome.server);
    EXPECT_EQ(gnutls_cipher_get(server.native()), GNUTLS_CIPHER_CHACHA20_POLY1305);
    EXPECT_EQ(gnutls_group_get(server.native()), GNUTLS_GROUP_SECP256R1);
}

TEST(TlsProviderTest, RefusedPriorityStringIsAnError) {
    // A keyword GnuTLS does not know; the error text has to quote it, so that a typing mistake can
    // be found.
    auto refused = TlsProvider::from_priorities("NONE:+NO-SUCH-THING");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().tls_text().find("+NO-SUCH-THING"), std::string::npos);
}

TEST(TlsAlpn, SessionListIsSortedHighestFirstWithoutDuplicates) {
    const std::uint16_t versions[] = {3, 1, 3};
    // From 3, 1, 3 the repeated 3 is dropped and the rest put in descending order, the order of
    // preference in ALPN.
    EXPECT_EQ(session_alpn_list(versions), (std::vector<std::string>{"belvantor/3", "belvantor/1"}));
}

struct AlpnCase {
    std::optional<std::string> name;
    std::expected<std::uint16_t, AlpnFailure> expected;
};

TEST(TlsAlpn, ParseClassifiesEveryNegotiatedName) {
    using K = AlpnFailure::Kind;
    // The lowest accepted version is 1. 65535 is the largest 16-bit number, so 65536 is Invalid
    // and must not wrap to 0. A 0 is well formed but below the minimum, hence TooOld with its
    // number, while a leading zero, a trailing letter or another letter case is Invalid.
    const AlpnCase cases[] = {
        {"belvantor/1", 1},
        {"belvantor/65535", 65535},
        {"belvantor/0", std::unexpected(AlpnFailure{K::TooOld, 0})},
        {"belvantor/01", std::unexpected(AlpnFailure{K::Invalid})},
        {"belvantor/65536", std::unexpected(AlpnFailure{K::Invalid})},
        {"belvantor/123456", std::unexpected(AlpnFailure{K::Invalid})},
        {"belvantor/1a", std::unexpected(AlpnFailure{K::Invalid})},
        {"belvantor/", std::unexpected(AlpnFailure{K::Invalid})},
        {"Belvantor/1", std::unexpected(AlpnFailure{K::Invalid})},
        {"belvantorx1", std::unexpected(AlpnFailure{K::Invalid})},
        {std::nullopt, std::unexpected(AlpnFailure{K::Missing})},
    };
    for (const auto& c : cases) {
        std::optional<ByteView> negotiated;
        // The view points into the table's own string, which outlives the call.
        if (c.name) negotiated = as_bytes(*c.name);
        EXPECT_EQ(parse_alpn(negotiated, 1), c.expected) << c.name.value_or("(none)");
    }
    // With a minimum of 3, a well-formed 2 is too old, and the failure carries the 2 so that a
    // caller can report it.
    EXPECT_EQ(parse_alpn(as_bytes("belvantor/2"), 3), std::unexpected(AlpnFailure{AlpnFailure::Kind::TooOld, 2}));
}

TEST(TlsBinding, ContextIsVersionPartnerSessionAndBothCertificateDigests) {
    Bytes agent = bv::base::to_bytes("agent certificate");
    Bytes controller = bv::base::to_bytes("controller certificate");
    auto context = binding_context(0x01020304, session_id, agent, controller);
    // 1 version byte, 4 of partner id, 16 of session id and two digests of 32 bytes make 85.
    ASSERT_EQ(context.size(), 85u);
    // The first byte is the version, 01; then comes the partner id with its highest byte first,
    // 01020304, then the session id.
    EXPECT_EQ(to_hex(ByteView(context).first(21)), "0101020304000102030405060708090a0b0c0d0e0f");
    EXPECT_TRUE(std::ranges::equal(ByteView(context).subspan(21, 32), key_digest(agent)));
    EXPECT_TRUE(std::ranges::equal(ByteView(context).subspan(53, 32), key_digest(controller)));

    auto swapped = binding_context(0x01020304, session_id, controller, agent);
    EXPECT_TRUE(std::ranges::equal(ByteView(swapped).first(21), ByteView(context).first(21)));
    // Visits offsets 21 and 53, the starts of the two digests. Swapping the certificates must
    // change both places, so neither end can be taken for the other.
    for (std::size_t i = 21; i < 85; i += 32)
        EXPECT_FALSE(std::ranges::equal(ByteView(swapped).subspan(i, 32), ByteView(context).subspan(i, 32)));

    // With a partner id of zero the leading 1 can only come from the version byte.
    auto empty = binding_context(0, session_id, {}, {});
    EXPECT_EQ(empty[0], 1);
}

// ---------------------------------------------------------------------------
// Two processes over TCP.

struct Child {
    // A default Child, with no stream, stands for a start that failed; callers check out before
    // reading.
    pid_t pid = -1;
    FILE* out = nullptr;
};

Child spawn_peer(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // The child's standard output is now the pipe, so the two original descriptors are no
        // longer needed.
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        std::string program = BV_BINARY_DIR "/packages/core/crypto/bv_crypto_tls_peer";
        argv.push_back(program.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Returns only on failure. The argument pointers refer to strings that are still alive
        // here.
        execv(program.c_str(), argv.data());
        // Leaves without running exit handlers or flushing stdio buffers copied from the test
        // process, which would print its pending output twice.
        _exit(127);
    }
    // The parent must give up its write end, or reading would never meet the end of the file after
    // the child exits.
    close(fds[1]);
    return {pid, fdopen(fds[0], "r")};
}

// "key value" lines until EOF, and the exit status.
std::pair<std::map<std::string, std::string>, int> finish(Child child) {
    std::map<std::string, std::string> lines;
    char buffer[512];
    // The output is read to its end before waiting; a child blocked on a full pipe would otherwise
    // never exit.
    while (child.out && std::fgets(buffer, sizeof buffer, child.out)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        auto space = line.find(' ');
        // Split at the first space only, so "received hello over TLS" gives the key received and
        // the value "hello over TLS". A line with no space becomes a key with an empty value, and
        // a repeated key keeps its last value.
        lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    if (child.out) std::fclose(child.out);
    int status = -1;
    // The raw wait status, not the exit code; it is 0 only for a normal exit with code 0.
    waitpid(child.pid, &status, 0);
    return {lines, status};
}

TEST(TlsOverTcp, TwoProcessesAgreeOnProtocolAndBindingValue) {
    SKIP_WITHOUT_DEVICE_CERTIFICATES();
    const std::string sid = "00112233445566778899aabbccddeeff";
    Child server = spawn_peer({"server", "4242", sid});
    ASSERT_NE(server.out, nullptr);
    char first[64] = {};
    // The port line is read here, ahead of finish, because the client cannot start without it.
    ASSERT_NE(std::fgets(first, sizeof first, server.out), nullptr);
    std::string port_line(first);
    ASSERT_TRUE(port_line.starts_with("port ")) << port_line;
    // Cuts the 5 characters of "port " and the newline: "port 40000\n" has 11 characters, and 11 -
    // 6 leaves the 5 digits.
    std::string port = port_line.substr(5, port_line.size() - 6);
    Child client = spawn_peer({"client", port, "4242", sid});

    // The client is drained first; what the server prints meanwhile waits in its own pipe.
    auto [client_lines, client_status] = finish(client);
    auto [server_lines, server_status] = finish(server);
    EXPECT_EQ(client_status, 0) << client_lines["error"];
    EXPECT_EQ(server_status, 0) << server_lines["error"];
    EXPECT_EQ(client_lines["alpn"], "1");
    EXPECT_EQ(server_lines["alpn"], "1");
    EXPECT_EQ(client_lines["version"], "TLS1.3");
    // The 85 bytes of the context as two hexadecimal digits each.
    EXPECT_EQ(client_lines["context"].size(), 170u);
    // Version 01, then partner 4242, which is 0x1092 and fills four bytes as 00001092, then the
    // session id.
    EXPECT_TRUE(client_lines["context"].starts_with("01000010" "92" + sid));
    EXPECT_EQ(client_lines["context"], server_lines["context"]);
    // 32 bytes in hexadecimal, which both processes must have derived alike.
    EXPECT_EQ(client_lines["binding"].size(), 64u);
    EXPECT_EQ(client_lines["binding"], server_lines["binding"]);
    EXPECT_EQ(server_lines["received"], "hello over TLS");
    EXPECT_EQ(client_lines["received"], "hello over TLS");
    EXPECT_TRUE(client_lines.contains("closed"));
    EXPECT_TRUE(server_lines.contains("closed"));
}

}  // namespace
