/*
 * Checks the register client from parsing addresses and JSON up to whole exchanges with a test
 * server. The parsing and signature tests use literals and fixed keys; the network tests start a
 * TestServer, make a connection to its address and run the client's coroutines through block,
 * which holds the test thread until the result is there. A connection remembers the certificate it
 * saw, which the trust tests read back after a request. Tests of the line also pass a time stamp
 * that open_line moves forward, and must read the welcome before any later event.
 */
#include <bv/crypto/constants.hpp>
#include <bv/register/api.hpp>
#include <bv/register/http.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/register/line.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>

#include "support/test_server_process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

using namespace bv;
using namespace bv::reg;
using base::Bytes;

namespace {

using bv::reg::testing::TestServer;

// Bridges the plain test body and the coroutines: the task runs on the shared runtime while the
// caller waits, so locals the task refers to stay alive until it is done.
template <typename T>
T block(boost::asio::awaitable<T> task) {
    return runtime::shared_runtime().block_on(std::move(task));
}

// A new key pair on each call, so a host and a controller in one test are different devices.
crypto::DeviceIdentity identity() { return std::move(*crypto::generate_identity()); }

// Turns the pin's hex text into the type server_connection takes. Text that parse_hex32 refuses
// gives nullopt, which server_connection takes as no pin.
std::optional<crypto::Digest> digest_of(const std::string& hex) {
    auto key = parse_hex32(hex);
    if (!key) return std::nullopt;
    return crypto::Digest(*key);
}

std::string error_text(const RegisterError& e) { return e.display(); }

}  // namespace

TEST(ServerAddress, EdgeCases) {
    struct Case {
        std::string text;
        std::optional<ServerAddress> want;
    };
    // Without a port 443 is used. A port may carry a plus sign but must fit 16 bits, so 70000
    // fails. An IPv6 address without brackets is taken whole as the host, while a:b:c has too many
    // colons for host and port and is no address either. An empty host passes when a port follows.
    const std::vector<Case> cases = {
        {"  example.com  ", ServerAddress{"example.com", 443}},
        {"example.com:8443", ServerAddress{"example.com", 8443}},
        {"example.com:+8443", ServerAddress{"example.com", 8443}},
        {"example.com:", std::nullopt},
        {"example.com:-1", std::nullopt},
        {"example.com:70000", std::nullopt},
        {"192.0.2.5", ServerAddress{"192.0.2.5", 443}},
        {"192.0.2.5:7000", ServerAddress{"192.0.2.5", 7000}},
        {"[2001:db8::1]:8443", ServerAddress{"2001:db8::1", 8443}},
        {"2001:db8::1", ServerAddress{"2001:db8::1", 443}},
        {"a:b:c", std::nullopt},
        {":8080", ServerAddress{"", 8080}},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_server_address(c.text), c.want) << c.text;
    auto v6 = server_connection("[2001:db8::1]:8443", std::nullopt);
    ASSERT_TRUE(v6);
    // Parsing strips the brackets from the host and host_port puts them back, since without them
    // the port would read as one more group of the address.
    EXPECT_EQ(host_port(*v6), "[2001:db8::1]:8443");
    auto bad = server_connection("  a:b:c", std::nullopt);
    ASSERT_FALSE(bad);
    // The error keeps the text as typed, leading spaces included, although parsing trims it.
    EXPECT_EQ(bad.error(), RegisterError::bad_address("  a:b:c"));
    // Quotes and control characters are escaped in the message, so odd input stays visible and on
    // one line.
    EXPECT_EQ(error_text(RegisterError::bad_address("a\"b\tc")), "bad server address \"a\\\"b\\tc\"");
}

TEST(ServerAddress, TlsServerNamesAreDnsNamesOrAddresses) {
    // A trailing dot is allowed, as in a fully qualified DNS name.
    for (std::string ok : {"example.com", "a-b.example.com.", "localhost", "127.0.0.1", "::1"})
        EXPECT_TRUE(is_server_name(ok)) << ok;
    for (std::string bad : {"", "bad name", "bad!name", "-a.example", "1.2.3.999", "a..b"})
        EXPECT_FALSE(is_server_name(bad)) << bad;
}

TEST(ServerAddress, AnIpv6ServerIsReachedInBrackets) {
    TestServer server;
    auto connection = server_connection(server.address("::1"), std::nullopt);
    ASSERT_TRUE(connection);
    // The host is held without brackets, the form in which it is also an IP address text.
    EXPECT_EQ(connection->host, "::1");
    auto info = block(get_info(*connection));
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // good result.
    EXPECT_TRUE(info) << error_text(info.error());
}

TEST(ServerAddress, LinkServiceMatchesItsHostOnPort443InAnyCase) {
    EXPECT_TRUE(is_link_service("LINK.BELVANTOR.NET:443"));
    // A missing port counts as 443, the same default as in parse_server_address.
    EXPECT_TRUE(is_link_service("link.belvantor.net"));
    EXPECT_FALSE(is_link_service("link.belvantor.net:8443"));
    EXPECT_FALSE(is_link_service("link.belvantor.org"));
}

// A key made from a fixed seed: Ed25519 signatures are deterministic, so
// these vectors pin the label, the message layout and the record encodings
// independently of the test server, which shares this code.
crypto::DeviceIdentity fixed_key(std::uint8_t fill) {
    // The seed is one byte repeated 32 times, so different fill values give different keys that
    // stay the same on each run.
    Bytes seed(32, fill);
    crypto::PublicKey pk{};
    // libsodium's call also writes the 64-byte secret key. The identity is built from the seed and
    // the public key, so this copy is wiped unused.
    std::uint8_t sk[64];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    sodium_memzero(sk, sizeof sk);
    return std::move(*crypto::identity_from_pkcs8(crypto::encode_pkcs8_v2(seed, pk).view()));
}

TEST(GoldenVectors, RequestSignatureAndSignedBindingBytes) {
    // The same key signs the request below and is the identity bound in the record further down,
    // so its public key appears in both expected texts.
    const auto key = fixed_key(0x42);
    const std::string body = R"({"time_ms":1,"token":"t"})";
    // The signed message is the path, one zero byte, then the body: the 00 stands between 6e, the
    // n of assign, and 7b, the opening brace. The separator makes the place where the path ends
    // part of what is signed.
    EXPECT_EQ(base::to_hex(signed_message("/api/agent/assign", base::as_bytes(body))),
              "2f6170692f6167656e742f61737369676e007b2274696d655f6d73223a312c22746f6b656e223a2274227d");
    auto headers = signature_headers(key, "/api/agent/assign", base::as_bytes(body));
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].name, "x-bv-identity");
    EXPECT_EQ(headers[0].value, "2152f8d19b791d24453242e15f2eab6cb7cffa7b6a5ed30097960e069881db12");
    EXPECT_EQ(headers[1].name, "x-bv-signature");
    EXPECT_EQ(headers[1].value, "6353fbe9a3ee49e75ebcddeff64549441fedb1de7473f1c13138a97f13ace254"
                             "2f4e40ca91d4921460ff84fa5cdddc7a558e373c97c89238e91d3d3be946970d");

    // A chain of three keys: root signs the certificate of the server key, and the server key
    // signs the binding of the device key.
    const auto root = fixed_key(0x01);
    const auto server = fixed_key(0x02);
    const auto& server_pk = server.public_key();
    // The certificate names key id 7, and the binding below is signed under that same id. Its two
    // times lie 2,592,000 seconds apart, which is 30 days.
    crypto::ServerKeyCert cert{7, Bytes(server_pk.begin(), server_pk.end()), 3, 1'700'000'000, 1'702'592'000};
    // The signature covers the label and the payload. The key id is put beside them in the record
    // and is not handed to sign_labeled.
    auto sign = [](const crypto::DeviceIdentity& k, std::string_view label, Bytes payload, std::uint32_t key_id) {
        auto signature = crypto::sign_labeled(k, base::as_bytes(label), payload);
        return crypto::Signed(std::move(payload), key_id, Bytes(signature.begin(), signature.end()));
    };
    // The label must belong to the kind of record: a certificate and a binding are signed under
    // different labels, so a signature for one does not pass as the other.
    auto signer = sign(root, crypto::constants::server_key_label, crypto::encode_server_key_cert(cert), 0);
    crypto::BindingRecord record{123456789, Bytes(key.public_key().begin(), key.public_key().end()), 1,
                                 1'700'000'100, 1'700'086'500};
    auto binding = sign(server, crypto::constants::binding_label, crypto::encode_binding_record(record), 7);
    // The certificate travels inside the binding, so the verifier needs no more than the root
    // public key to check the whole chain.
    binding.signer = std::make_unique<crypto::Signed>(signer);
    const std::string hex = base::to_hex(crypto::encode_signed(binding));
    EXPECT_EQ(hex, "0a3508959aef3a12202152f8d19b791d24453242e15f2eab6cb7cffa7b6a5ed30097960e069881db12180120e4e2cfaa0628"
              "e485d5aa0610071a40399788bec2fc066b796a6159a934a6dd2fc5580c9a3d743a10181d4be88a7192349272e2a2071e64cd"
              "e9d646daba1188ac2ad44430d70b1cc0847d169784ad0022760a32080712208139770ea87d175f56a35466c34c7ecccb8d8a"
              "91b4ee37a25df60f5b8fc9b39418032080e2cfaa062880fcedab061a4086d71d9084549365e123b57071b3b4dd60484efb21"
              "3040f75a767dbeb2de5caed6f742f5d3949117b57bd2f4034a20e5e3b8c83cc9eaffd649bb0322130f8e05");
    // The input is the hex text decoded again, not the binding object, so decoding is covered too.
    // The time given, 1,700,000,200, lies within both the certificate's and the binding's times.
    auto verified = crypto::verify_binding(*decode_signed_hex(hex), root.public_key(), 1'700'000'200);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->partner_id, 123456789u);
}

TEST(ApiRecords, ReadingRules) {
    auto hello = [](std::string s) { return parse_agent_hello_reply(base::as_bytes(s)); };
    // The whole reply in one line; the checks below alter it a little at a time. White space may
    // follow the object, but any other trailing byte, a byte order mark or a missing field fails
    // the parse.
    const std::string ok = R"({"partner_id":123456789,"binding":"","root_key":"r","heartbeat_s":5,"accounts":[]})";
    EXPECT_TRUE(hello(ok));
    EXPECT_TRUE(hello(ok + " \n"));
    EXPECT_FALSE(hello(ok + "x"));
    EXPECT_FALSE(hello("\xEF\xBB\xBF" + ok));
    EXPECT_FALSE(hello(R"({"partner_id":123456789,"binding":"","root_key":"r","accounts":[]})"));
    // A partner id must be written as a plain integer that fits 32 bits. 4294967296 is one too
    // large, and 123456789.0 and 1e3 fail though their values are whole.
    for (std::string id : {"123456789.0", "-1", "4294967296", "1e3"})
        EXPECT_FALSE(hello(R"({"partner_id":)" + id + R"(,"binding":"","root_key":"r","heartbeat_s":5,"accounts":[]})")) << id;
    // 4294967295 is the largest id that fits. The unknown field x is skipped with all it nests, so
    // a server may add fields without breaking this client.
    EXPECT_TRUE(hello(R"({"partner_id":4294967295,"binding":"","root_key":"r","heartbeat_s":5,"accounts":[],"x":{"a":[1,null]}})"));
    EXPECT_FALSE(hello(R"({"partner_id":1,"binding":null,"root_key":"r","heartbeat_s":5,"accounts":[]})"));
    EXPECT_FALSE(hello(R"({"partner_id":1,"binding":"","root_key":"r","heartbeat_s":5,"accounts":["a",1]})"));
    // A record may also come as an array with its values in field order; the types are checked
    // just as strictly, as the next line shows with a quoted id.
    EXPECT_TRUE(hello(R"([1,"b","r",5,["a"]])"));
    EXPECT_FALSE(hello(R"(["1","b","r",5,["a"]])"));
    // A repeated key fails even when both values agree, so there is no question of which one
    // counts.
    EXPECT_FALSE(parse_grant_reply(base::as_bytes(R"({"grant":"a","grant":"a"})")));
    // Pins the exact bytes: fixed key order, no spaces, quotes and tabs escaped. A request
    // signature covers the body byte for byte.
    AgentHello h{7, "a\"b\tc", "windows x86_64", "0.1.0", 47810, {"10.0.0.1"}};
    EXPECT_EQ(base::as_chars(encode_agent_hello(h)),
              R"({"time_ms":7,"name":"a\"b\tc","os":"windows x86_64","version":"0.1.0","port":47810,"addresses":["10.0.0.1"]})");
}

TEST(LineMessages, ReadingRules) {
    auto m = [](std::string s) { return parse_line_message(s); };
    EXPECT_EQ(m(R"({"type":"welcome","partner_id":123456789,"ping_s":30})"), LineMessage(Welcome{123456789, 30}));
    // The type may come after the fields it governs, so the parser cannot rely on seeing it first.
    EXPECT_EQ(m(R"({"ping_s":30,"x":[1],"partner_id":123456789,"type":"welcome"})"), LineMessage(Welcome{123456789, 30}));
    EXPECT_FALSE(m(R"({"type":"welcome","partner_id":123456789})"));
    EXPECT_FALSE(m(R"({"type":"welcome","partner_id":"123456789","ping_s":30})"));
    EXPECT_EQ(m(R"({"type":"pong","a":1})"), LineMessage(Pong{}));
    // An unknown type is a valid message of its own kind, not an error; a type that is absent,
    // repeated or not a string is an error.
    EXPECT_EQ(m(R"({"type":"news","a":1})"), LineMessage(OtherMessage{}));
    EXPECT_FALSE(m(R"({"type":1})"));
    EXPECT_FALSE(m(R"({"a":1})"));
    EXPECT_FALSE(m(R"({"type":"pong","type":"pong"})"));
    EXPECT_TRUE(m(R"({"type":"offer","id":"1","controller_identity_key":"k","controller_ip":"i","candidates":[],"session":"s"})"));
    EXPECT_FALSE(m(R"({"type":"offer","id":"1","controller_identity_key":"k","controller_ip":"i","candidates":[]})"));
    // The nesting limit counts the outer object: 127 arrays inside it make 128 levels and fail,
    // 126 make 127 and pass. It holds inside the ignored field x too.
    EXPECT_FALSE(m(R"({"type":"pong","x":)" + std::string(127, '[') + std::string(127, ']') + "}"));
    EXPECT_TRUE(m(R"({"type":"pong","x":)" + std::string(126, '[') + std::string(126, ']') + "}"));
    EXPECT_EQ(ping_text(), R"({"type":"ping"})");
    // The keys come out in alphabetical order here, unlike those of the hello, which keep their
    // field order.
    EXPECT_EQ(answer_text("o1", {"host 1.2.3.4:5"}), R"({"candidates":["host 1.2.3.4:5"],"id":"o1","type":"answer"})");
}

TEST(ServerTrust, PinTrustOnFirstUseAndAWrongPin) {
    TestServer server;
    // With no pin the client accepts the certificate it meets and records its digest, which a
    // caller can pin from then on.
    auto first = server_connection(server.address(), std::nullopt);
    ASSERT_TRUE(first);
    auto info = block(get_info(*first));
    ASSERT_TRUE(info) << error_text(info.error());
    EXPECT_EQ(info->root_key, server.root);
    ASSERT_TRUE(seen_certificate(*first));
    EXPECT_EQ(base::to_hex(*seen_certificate(*first)), server.pin);

    auto pinned = server_connection(server.address(), digest_of(server.pin));
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(block(get_info(*pinned)));
    EXPECT_EQ(seen_certificate(*pinned), digest_of(server.pin));

    auto wrong = server_connection(server.address(), crypto::Digest{});
    auto refused = block(get_info(*wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RegisterError::Kind::Unreachable);
    EXPECT_NE(error_text(refused.error()).find("the register server's certificate is not the pinned one"), std::string::npos);
    // A refused certificate is not recorded, so a caller that stores what was seen cannot pick up
    // the wrong one.
    EXPECT_FALSE(seen_certificate(*wrong));
}

TEST(ServerTrust, CaStoreWithHostNameCheck) {
    TestServer server;
    // A store that holds just the test server's authority, in place of the system's store that
    // link_connection uses by default.
    crypto::CaStore authorities{{*base::from_hex(server.ca)}};
    auto good = link_connection(server.address("localhost"), authorities);
    ASSERT_TRUE(good);
    auto info = block(get_info(*good));
    EXPECT_TRUE(info) << error_text(info.error());
    // The certificate covers the IP address as well as the name, so both ways of reaching the
    // server verify.
    auto by_ip = link_connection(server.address("127.0.0.1"), authorities);
    EXPECT_TRUE(block(get_info(*by_ip)));
    // The system's store does not know the test authority.
    auto system = link_connection(server.address("localhost"));
    auto refused = block(get_info(*system));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RegisterError::Kind::Unreachable);
}

TEST(SignedRequests, HelloVerifiesAndATamperedBodyIsRefused) {
    TestServer server;
    auto connection = *server_connection(server.address(), std::nullopt);
    auto id = identity();
    AgentHello hello{std::uint64_t(std::time(nullptr)) * 1000, "host", "windows x86_64", "0.1.0", 47810, {}};
    auto reply = block(post_signed<AgentHelloReply>(encode_agent_hello(hello), connection, id, "/api/agent/hello", request_limit));
    ASSERT_TRUE(reply) << error_text(reply.error());
    auto binding = decode_signed_hex(reply->binding);
    ASSERT_TRUE(binding);
    auto root = parse_hex32(reply->root_key);
    // verify_binding takes the time in seconds, while the hello's time_ms is seconds times 1000.
    // The root key comes from the reply itself, so this proves the reply consistent, not the
    // server's identity.
    auto verified = crypto::verify_binding(*binding, *root, std::uint64_t(std::time(nullptr)));
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->partner_id, reply->partner_id);
    EXPECT_EQ(verified->identity_key, id.public_key());

    Bytes body = encode_agent_hello(hello);
    auto headers = signature_headers(id, "/api/agent/hello", body);
    // The headers were made for the original body. Replacing the closing brace with a space keeps
    // the length, so the signature is what no longer fits. The request goes out through
    // timed_request, which takes ready-made headers.
    body.back() = ' ';
    auto tampered = block(timed_request(connection, "POST", "/api/agent/hello", headers, body, request_limit));
    // An HTTP error status still counts as a completed request here; read_reply turns it into an
    // error.
    ASSERT_TRUE(tampered);
    EXPECT_EQ(error_text(read_reply<AgentHelloReply>(*tampered).error()), "bad signature (HTTP 401)");
}

TEST(ReplyErrors, TextsOfChosenAnswers) {
    struct Case {
        std::string kind, text;
    };
    // An answer of 201 is an error like 404, and the server's own words are shown with the status.
    // The oversized body fails on the client's limit while it is being read, so no status is shown
    // for it.
    const std::vector<Case> cases = {
        {"404", "chosen error 404 (HTTP 404)"},
        {"201", "chosen error 201 (HTTP 201)"},
        {"empty", "the server gave no reason (HTTP 500)"},
        {"text", "plain failure text (HTTP 500)"},
        {"shape", "unexpected answer from the register server"},
        {"huge", "HTTP: body limit exceeded"},
    };
    for (const auto& c : cases) {
        TestServer server({"--answer", "/api/info=" + c.kind});
        auto connection = *server_connection(server.address(), std::nullopt);
        auto info = block(get_info(connection));
        ASSERT_FALSE(info) << c.kind;
        EXPECT_EQ(error_text(info.error()), c.text) << c.kind;
    }
    // Text from a server is capped before it is shown: 400 characters become 300 and a three-byte
    // mark of the cut.
    EXPECT_EQ(server_text(std::string(400, 'a')).size(), 300u + 3u);
}

TEST(ReplyErrors, ASilentServerTimesOut) {
    TestServer server({"--answer", "/api/info=silent"});
    auto connection = *server_connection(server.address(), std::nullopt);
    // The caller's limit replaces the default, which keeps the wait on a silent server short.
    auto info = block(get_info(connection, std::chrono::milliseconds(300)));
    ASSERT_FALSE(info);
    EXPECT_EQ(error_text(info.error()), "the register server timed out");
}

TEST(TheLine, WelcomePingPongAndRelayedOffer) {
    TestServer server;
    auto connection = *server_connection(server.address(), std::nullopt);
    auto host = identity();
    // open_line takes this by reference and writes the time stamp it used. Keep one such value per
    // host and pass it to each later open.
    std::uint64_t last = 0;
    // The closure lives until the end of this full expression, and block waits within it, so the
    // references it captures stay valid. Keeping the awaitable and running it later would leave
    // them dangling.
    auto result = block([&]() -> boost::asio::awaitable<std::string> {
        auto line = co_await open_line(connection, host, last);
        if (!line) co_return "open: " + error_text(line.error());
        auto welcome = co_await read_line_event(*line);
        // An event is a variant, and the message in it is a variant again. get_if gives null when
        // the event is a close or an error, so one test covers those and a message of the wrong
        // kind.
        auto* message = std::get_if<LineMessage>(&welcome);
        if (!message || !std::holds_alternative<Welcome>(*message)) co_return std::string("no welcome");
        if (auto failed = co_await send_ping(*line)) co_return "ping: " + error_text(*failed);
        auto pong = co_await read_line_event(*line);
        message = std::get_if<LineMessage>(&pong);
        if (!message || !std::holds_alternative<Pong>(*message)) co_return std::string("no pong");
        co_await close_line(*line);
        co_return std::string("ok");
    }());
    EXPECT_EQ(result, "ok");
    EXPECT_GT(last, 0u);
}

// "open", or the error text of a failed open_line.
std::string open_outcome(const TestServer& server, std::uint64_t& last, std::chrono::steady_clock::duration limit) {
    // Each call uses a new host identity; the caller's time stamp is the one thing that carries
    // over.
    auto connection = *server_connection(server.address(), std::nullopt);
    auto host = identity();
    return block([&]() -> boost::asio::awaitable<std::string> {
        // An opened line is dropped at the co_return without close_line, as the callers want just
        // the outcome of opening.
        auto line = co_await open_line(connection, host, last, limit);
        co_return line ? std::string("open") : error_text(line.error());
    }());
}

TEST(TheLine, RefusalsCloseFramesAndBadText) {
    {
        // A refused upgrade is reported like any failed request, with the server's text and the
        // status.
        TestServer server({"--answer", "/api/agent/line=401"});
        std::uint64_t last = 0;
        EXPECT_EQ(open_outcome(server, last, line_open_limit), "chosen error 401 (HTTP 401)");
    }
    struct Case {
        std::string kind, want;
    };
    // Text that is not UTF-8 ends in an error, while a binary frame is passed on as OtherMessage.
    for (const Case& c : std::vector<Case>{{"close", "closed"}, {"bad-utf8", "HTTP: UTF-8 encoding error"}, {"binary", "other"}}) {
        TestServer server({"--line", c.kind});
        auto connection = *server_connection(server.address(), std::nullopt);
        auto host = identity();
        std::uint64_t last = 0;
        auto got = block([&]() -> boost::asio::awaitable<std::string> {
            auto line = co_await open_line(connection, host, last);
            if (!line) co_return "open: " + error_text(line.error());
            (void)co_await read_line_event(*line);  // the welcome
            auto event = co_await read_line_event(*line);
            if (std::holds_alternative<LineClosed>(event)) co_return std::string("closed");
            if (auto* e = std::get_if<RegisterError>(&event)) co_return error_text(*e);
            // std::get throws on any other alternative, so it comes after the close and the error
            // have been ruled out.
            if (std::holds_alternative<OtherMessage>(std::get<LineMessage>(event))) co_return std::string("other");
            co_return std::string("message");
        }());
        // A prefix is compared because the error text may go on with details after the wanted
        // words.
        EXPECT_TRUE(got.starts_with(c.want)) << c.kind << ": " << got;
    }
}

TEST(TheLine, AnUpgradeThatIsNeverAnsweredTimesOut) {
    TestServer server({"--answer", "/api/agent/line=silent"});
    std::uint64_t last = 0;
    EXPECT_EQ(open_outcome(server, last, std::chrono::milliseconds(300)), "the register server timed out");
    EXPECT_GT(last, 0u);  // a failed open still advances the time stamp
}

// The stamp is the clock, or one more than the last if the clock has not moved past it: 1000, then
// 1001 for the same clock, then 1002 even with the clock back at 10.
TEST(TheLine, TimeStampsStrictlyIncrease) {
    std::uint64_t last = 0;
    EXPECT_EQ(next_line_time(last, 1000), 1000u);
    EXPECT_EQ(next_line_time(last, 1000), 1001u);
    EXPECT_EQ(next_line_time(last, 10), 1002u);
}

TEST(TheLine, ConnectIsRelayedToTheHostsLineAndAnAbandonedReadLosesNothing) {
    TestServer server;
    auto connection = *server_connection(server.address(), std::nullopt);
    auto host = identity();
    auto controller = identity();
    std::uint64_t last = 0;
    auto result = block([&]() -> boost::asio::awaitable<std::string> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto line = co_await open_line(connection, host, last);
        if (!line) co_return "open: " + error_text(line.error());
        auto welcome = co_await read_line_event(*line);
        // Both get calls throw if the first event is not a welcome. The id is the one the server
        // gave this host, and the controller asks for it below.
        const auto partner = std::get<Welcome>(std::get<LineMessage>(welcome)).partner_id;
        // Nothing is waiting yet: the abandoned read must not take the offer.
        auto idle = co_await runtime::with_timeout(std::chrono::milliseconds(50), read_line_event(*line));
        if (idle) co_return std::string("an event before any offer");

        // The host's half: wait for the offer, check that the controller's fields arrived
        // unchanged, then answer under the offer's own id. The lambda is a named local because its
        // coroutine uses the captures until both halves are done.
        auto answer = [&]() -> boost::asio::awaitable<std::string> {
            auto event = co_await read_line_event(*line);
            auto* message = std::get_if<LineMessage>(&event);
            auto* offer = message ? std::get_if<Offer>(message) : nullptr;
            if (!offer) co_return std::string("no offer");
            if (offer->session != "s1" || offer->candidates != std::vector<std::string>{"host 10.0.0.2:5000"})
                co_return std::string("offer fields");
            std::vector<std::string> ours{"host 10.0.0.1:47810"};
            auto failed = co_await send_answer(*line, offer->id, ours);
            co_return failed ? error_text(*failed) : std::string("answered");
        };
        // The controller's half, an ordinary signed request with its own identity; its reply
        // brings the candidates the host sent over the line.
        auto ask = [&]() -> boost::asio::awaitable<std::string> {
            ConnectRequest request{std::uint64_t(std::time(nullptr)) * 1000, partner, {"host 10.0.0.2:5000"}, "s1"};
            auto reply = co_await post_signed<ConnectReply>(encode_connect_request(request), connection, controller,
                                                            "/api/connect", connect_limit);
            if (!reply) co_return error_text(reply.error());
            if (reply->session != "s1" || reply->partner_id != partner) co_return std::string("reply fields");
            co_return reply->candidates.front();
        };
        // The halves must run together: the request is answered with what the host sends, so
        // awaiting ask first would leave the offer unread. The operator waits for both and gives
        // their results as a tuple in this order.
        auto both = co_await (answer() && ask());
        co_return std::get<0>(both) + " / " + std::get<1>(both);
    }());
    // The second part is the host's candidate as the controller received it, so the text proves
    // the relay in both directions.
    EXPECT_EQ(result, "answered / host 10.0.0.1:47810");
}

TEST(SignedRequests, LookupAndGrantOfARegisteredHost) {
    TestServer server;
    auto connection = *server_connection(server.address(), std::nullopt);
    auto host = identity();
    // The hello comes first because it registers the host and brings the partner id that the
    // lookup and the grant ask for.
    AgentHello hello{std::uint64_t(std::time(nullptr)) * 1000, "host", "windows x86_64", "0.1.0", 47810, {}};
    auto registered = block(post_signed<AgentHelloReply>(encode_agent_hello(hello), connection, host, "/api/agent/hello", request_limit));
    ASSERT_TRUE(registered);
    auto lookup = block(get_lookup(connection, registered->partner_id));
    ASSERT_TRUE(lookup) << error_text(lookup.error());
    EXPECT_EQ(lookup->partner_id, registered->partner_id);
    // The same request goes out twice with different tokens, so the 403 can be due to the token
    // alone.
    GrantRequest request{std::string(64, 'c'), registered->partner_id, std::string(64, 'b'), 255};
    auto refused = block(post_grant(connection, "bad-token", request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "not signed in (HTTP 403)");
    auto grant = block(post_grant(connection, "good-token", request));
    ASSERT_TRUE(grant) << error_text(grant.error());
    // The grant is checked against the root key the test server reports at its start, not one
    // taken from a reply.
    auto root = *parse_hex32(server.root);
    auto verified = crypto::verify_grant(*decode_signed_hex(grant->grant), root, std::uint64_t(std::time(nullptr)));
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->target_partner_id, registered->partner_id);
}
