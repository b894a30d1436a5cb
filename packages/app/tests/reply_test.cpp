/*
 * Checks how one finished HTTP exchange becomes a JSON value, a success without a value, or an
 * ApiError with a message to show. read_server_reply words its failures through the loaded texts
 * and what is known of the server; read_web_reply uses fixed English and a host name. The
 * exchanges are built by hand, so no network is involved.
 */
#include <bv/app/server/reply.hpp>

#include <gtest/gtest.h>

namespace bv::app {
namespace {

// Texts that show their key and parameters, so a test sees which was chosen.
Texts key_texts() {
    Texts t;
    // Just the two texts with parameters are given. For other keys the tests expect the key itself
    // as the message, such as api.tlsFailed.
    t.load("en", [](const std::string&) -> std::optional<std::string> {
        return R"({"api.unreachable": "api.unreachable {address} {why}", "api.timeout": "api.timeout {address}"})";
    });
    return t;
}

// A server with no certificate fingerprints known, for cases where certificates play no part.
ServerSide org{"10.0.0.5:8443", false, std::nullopt, std::nullopt};

TEST(ServerReply, ErrorStatusesBecomeSentences) {
    const auto t = key_texts();
    // The server's own error text is shown as a sentence, with a capital and a full stop added;
    // "Taken." below already has both and stays the same.
    auto e = read_server_reply({Exchange::Failure::none, "", 403, R"({"error": "not allowed here"})"}, org, t);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().status, 403);
    EXPECT_EQ(e.error().message, "Not allowed here.");
    EXPECT_EQ(e.error().body, Json::parse(R"({"error": "not allowed here"})"));
    e = read_server_reply({Exchange::Failure::none, "", 409, R"({"error": "Taken."})"}, org, t);
    EXPECT_EQ(e.error().message, "Taken.");
    // A body that is not JSON leaves only the status to show, and no body is kept.
    e = read_server_reply({Exchange::Failure::none, "", 502, "<html>bad gateway</html>"}, org, t);
    EXPECT_EQ(e.error().status, 502);
    EXPECT_EQ(e.error().message, "HTTP 502.");
    EXPECT_FALSE(e.error().body);
    // An error that is not a text cannot be shown, so the status is used, but the object is still
    // kept for the caller.
    e = read_server_reply({Exchange::Failure::none, "", 500, R"({"error": 5})"}, org, t);
    EXPECT_EQ(e.error().message, "HTTP 500.");
    EXPECT_TRUE(e.error().body);
    // An array is valid JSON, yet only an object is kept as an error's body.
    e = read_server_reply({Exchange::Failure::none, "", 404, R"([1])"}, org, t);
    EXPECT_EQ(e.error().message, "HTTP 404.");
    EXPECT_FALSE(e.error().body);
}

TEST(ServerReply, Status200) {
    const auto t = key_texts();
    auto empty = read_server_reply({Exchange::Failure::none, "", 200, ""}, org, t);
    ASSERT_TRUE(empty);
    // Two layers: the outer result says the call succeeded, the inner optional that there was no
    // value.
    EXPECT_FALSE(*empty);
    auto list = read_server_reply({Exchange::Failure::none, "", 200, "[1]"}, org, t);
    ASSERT_TRUE(list && *list);
    EXPECT_EQ(**list, Json::parse("[1]"));
    // A page, bytes that are not UTF-8, and an overlong UTF-8 sequence inside a string. Each gives
    // status 0 although HTTP said 200, since the answer is not usable JSON.
    for (const char* body : {"<html></html>", "\xff\xfe", "{\"a\": \"\xc0\xaf\"}"}) {
        auto e = read_server_reply({Exchange::Failure::none, "", 200, body}, org, t);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().status, 0);
        EXPECT_EQ(e.error().message, "api.notBelvantor");
    }
    std::string deep(100, '[');
    // 100 nested arrays are well-formed JSON but are refused for their depth.
    EXPECT_FALSE(read_server_reply({Exchange::Failure::none, "", 200, deep + std::string(100, ']')}, org, t));
}

TEST(ServerReply, FailuresNameTheirCause) {
    const auto t = key_texts();
    // A TLS failure is put down to another certificate only when both fingerprints are known and
    // differ, "aa" against "bb". If they are equal or one is absent, it is a plain TLS failure,
    // and the link service has its own message. The status is 0 throughout, as no HTTP answer
    // arrived.
    struct Case {
        Exchange exchange;
        ServerSide side;
        std::string message;
    } cases[] = {
        {{Exchange::Failure::tls}, {"a", false, "aa", "bb"}, "api.otherCertificate"},
        {{Exchange::Failure::tls}, {"a", false, "aa", "aa"}, "api.tlsFailed"},
        {{Exchange::Failure::tls}, {"a", false, "aa", std::nullopt}, "api.tlsFailed"},
        {{Exchange::Failure::tls}, {"a", true, std::nullopt, std::nullopt}, "api.linkCertificate"},
        {{Exchange::Failure::socket, "Connection refused"}, org, "api.unreachable 10.0.0.5:8443 Connection refused"},
        {{Exchange::Failure::timeout}, org, "api.timeout 10.0.0.5:8443"},
    };
    for (const auto& c : cases) {
        auto e = read_server_reply(c.exchange, c.side, t);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().status, 0);
        EXPECT_EQ(e.error().message, c.message);
        EXPECT_EQ(e.error().kind, ApiError::Kind::api);
    }
    // Other failures keep their text unchanged and have a kind of their own.
    auto other = read_server_reply({Exchange::Failure::other, "protocol error"}, org, t);
    EXPECT_EQ(other.error().kind, ApiError::Kind::other);
    EXPECT_EQ(other.error().message, "protocol error");
}

TEST(WebReply, StatusesAndFailuresInEnglish) {
    auto e = read_web_reply({Exchange::Failure::none, "", 404, R"({"error": "gone"})"}, "web.test");
    EXPECT_EQ(e.error().status, 404);
    // Unlike read_server_reply, the "gone" in the body is ignored and no full stop is added.
    EXPECT_EQ(e.error().message, "HTTP 404");
    EXPECT_EQ(read_web_reply({Exchange::Failure::none, "", 200, "nope"}, "web.test").error().message,
              "web.test answered with something that is not JSON.");
    EXPECT_EQ(read_web_reply({Exchange::Failure::timeout}, "web.test").error().message, "web.test did not answer.");
    EXPECT_EQ(read_web_reply({Exchange::Failure::socket, "Connection refused"}, "web.test").error().message,
              "Cannot reach web.test (Connection refused).");
    // Socket and other failures share one wording here.
    EXPECT_EQ(read_web_reply({Exchange::Failure::other, "protocol error"}, "web.test").error().message,
              "Cannot reach web.test (protocol error).");
    auto empty = read_web_reply({Exchange::Failure::none, "", 200, ""}, "web.test");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
}

TEST(Sentence, CapitalAndPoint) {
    EXPECT_EQ(sentence(""), "");
    EXPECT_EQ(sentence("a"), "A.");
    EXPECT_EQ(sentence("Done."), "Done.");
    // The first letter is two bytes in UTF-8 and is left alone; just the full stop is added.
    EXPECT_EQ(sentence("über"), "über.");
}

}  // namespace
}  // namespace bv::app
