// The settings of ordinary HTTPS ends: a server with an RSA, ECDSA or
// Ed25519 certificate, a client that checks it by pin or by a CA store
// with the host name, no client certificate, the real server name.

#include <bv/crypto/tls_web.hpp>

#include <gtest/gtest.h>

#include <ctime>

#include "support/tls_exchange.hpp"

using namespace bv::crypto;
using bv::base::Bytes;

namespace {

using bv::crypto::testing::must;

struct Authority {
    X509PrivateKey ca_key = must(generate_private_key(KeyKind::EcdsaP256));
    Bytes ca_der;
    X509Certificate ca;
    X509PrivateKey leaf_key;
    Bytes leaf_der;

    explicit Authority(KeyKind leaf_kind)
        : ca_der(must(issue_certificate({"CA", {}, {}, true, now() - 60, now() + 3600, 1}, ca_key, nullptr, ca_key))),
          ca(must(X509Certificate::from_der(ca_der))),
          leaf_key(must(generate_private_key(leaf_kind))),
          leaf_der(must(issue_certificate({"server", {"server.test"}, {"127.0.0.1"}, false, now() - 60, now() + 3600, 2},
                                          leaf_key, &ca, ca_key))) {}
    static std::uint64_t now() { return std::uint64_t(std::time(nullptr)); }

    TlsConfig server() const {
        std::vector<Bytes> chain{leaf_der, ca_der};
        return must(web_server_tls_config(chain, leaf_key, {"http/1.1"}));
    }
};

std::string handshake(const TlsConfig& client_config, const TlsConfig& server_config, TlsSession* keep = nullptr) {
    auto client = must(TlsSession::create(client_config));
    auto server = must(TlsSession::create(server_config));
    auto out = bv::crypto::testing::exchange(client, server);
    if (!out.client) return out.client.error().tls_text();
    if (client.is_handshaking()) return "unfinished";
    EXPECT_TRUE(server.peer_certificates().empty());  // no client certificate
    if (keep) *keep = std::move(client);
    return "ok";
}

TEST(WebTls, PinAndCaChecksForEveryKeyKind) {
    for (KeyKind kind : {KeyKind::EcdsaP256, KeyKind::Rsa2048, KeyKind::Ed25519}) {
        Authority a(kind);
        const Digest fingerprint = key_digest(a.leaf_der);
        auto seen = std::make_shared<SeenCell>();
        auto trust_first = std::make_shared<const PinVerifier>(PinVerifier{std::nullopt, seen, web_tls_provider()});
        EXPECT_EQ(handshake(must(web_client_tls_config("server.test", trust_first, {"http/1.1"})), a.server()), "ok");
        EXPECT_EQ(seen->get(), fingerprint);

        auto wrong_seen = std::make_shared<SeenCell>();
        auto wrong = std::make_shared<const PinVerifier>(PinVerifier{Digest{}, wrong_seen, web_tls_provider()});
        EXPECT_EQ(handshake(must(web_client_tls_config("server.test", wrong, {"http/1.1"})), a.server()),
                  pin_mismatch_text);
        EXPECT_FALSE(wrong_seen->get());

        CaStore store{{a.ca_der}};
        EXPECT_EQ(handshake(must(web_client_tls_config("server.test", store, {"http/1.1"})), a.server()), "ok");
        EXPECT_EQ(handshake(must(web_client_tls_config("127.0.0.1", store, {"http/1.1"})), a.server()), "ok");
        EXPECT_NE(handshake(must(web_client_tls_config("other.test", store, {"http/1.1"})), a.server()), "ok");
        CaStore stranger{{Authority(KeyKind::EcdsaP256).ca_der}};
        EXPECT_NE(handshake(must(web_client_tls_config("server.test", stranger, {"http/1.1"})), a.server()), "ok");
    }
}

// The name the server received, or "none".
std::string received_name(const std::string& host) {
    Authority a(KeyKind::EcdsaP256);
    auto pin = std::make_shared<const PinVerifier>(PinVerifier{std::nullopt, std::make_shared<SeenCell>(), web_tls_provider()});
    auto client = must(TlsSession::create(must(web_client_tls_config(host, pin, {"http/1.1"}))));
    auto server = must(TlsSession::create(a.server()));
    (void)bv::crypto::testing::exchange(client, server);
    char name[256];
    std::size_t size = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(server.native(), name, &size, &type, 0) < 0) return "none";
    return std::string(name, size);
}

TEST(WebTls, ClientSendsTheRealServerNameAndNoneForAnAddress) {
    EXPECT_EQ(received_name("server.test"), "server.test");
    EXPECT_EQ(received_name("127.0.0.1"), "none");
    EXPECT_EQ(received_name("::1"), "none");
}

// TLS 1.3 session tickets ahead of a reply, the bytes cut where a test
// chooses: however they fall, one step over what has arrived reads every
// whole record, and nothing is left for a wait on more bytes.
TEST(WebTls, RecordsAfterSessionTicketsAreReadFromTheBytesAlreadyReceived) {
    Authority a(KeyKind::EcdsaP256);
    auto server_config = a.server();
    auto web = std::make_shared<WebSettings>(*server_config.web);
    web->tickets = true;
    server_config.web = web;
    auto pin = std::make_shared<const PinVerifier>(PinVerifier{std::nullopt, std::make_shared<SeenCell>(), web_tls_provider()});
    const auto client_config = must(web_client_tls_config("server.test", pin, {"http/1.1"}));

    struct Case {
        const char* name;
        unsigned tickets;
        std::size_t cut;  // bytes of the first delivery; the rest comes second
    };
    const std::vector<Case> cases = {
        {"two tickets, then the reply", 2, 0},
        {"one ticket and the reply together", 1, SIZE_MAX},
        {"two tickets and both records together", 2, SIZE_MAX},
        {"tickets and part of the first record", 2, 1},
        {"no tickets", 0, SIZE_MAX},
    };
    for (const auto& c : cases) {
        auto client = must(TlsSession::create(client_config));
        auto server = must(TlsSession::create(server_config));
        auto done = bv::crypto::testing::exchange(client, server);
        ASSERT_TRUE(done.client && done.server) << c.name;
        if (c.tickets > 0) {
            ASSERT_TRUE(server.send_tickets(c.tickets)) << c.name;
        }
        Bytes tickets = server.take_pending_records();
        EXPECT_EQ(tickets.empty(), c.tickets == 0) << c.name;
        const std::string head = "HTTP/1.1 200 OK\r\n\r\n", body = "{\"name\":\"test\"}";
        ASSERT_EQ(server.write_plaintext(bv::base::as_bytes(head)), head.size());
        ASSERT_EQ(server.write_plaintext(bv::base::as_bytes(body)), body.size());
        Bytes records = server.take_pending_records();
        Bytes all = tickets;
        bv::base::append(all, records);
        // cut 0: the tickets alone first; 1: the tickets and one byte more.
        const std::size_t first = c.cut == SIZE_MAX ? all.size() : tickets.size() + c.cut;
        Bytes plain;
        ASSERT_TRUE(client.process_received(bv::base::ByteView(all.data(), first), plain)) << c.name;
        ASSERT_TRUE(client.process_received(bv::base::ByteView(all.data() + first, all.size() - first), plain))
            << c.name;
        EXPECT_EQ(std::string(plain.begin(), plain.end()), head + body) << c.name;
    }
}

TEST(WebTls, PinVerifierDebugTextNamesItsFields) {
    PinVerifier v{Digest{}, std::make_shared<SeenCell>(), nullptr};
    EXPECT_EQ(v.debug(), "PinVerifier { pin: Some(" + std::string(64, '0') + "), seen: None, provider: None }");
}

}  // namespace
