// The server client against TLS servers that send TLS 1.3 session tickets
// and keep their connections open: the test server's own ticket mode, and a
// foreign server (OpenSSL) that lays records out in TCP segments as each
// case says. No request may wait for bytes it already has.

#include <bv/register/api.hpp>
#include <bv/register/http.hpp>
#include <bv/register/line.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>

#include "support/foreign_servers.hpp"
#include "support/test_server_process.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

using namespace bv;
using namespace bv::reg;
using bv::reg::testing::SegmentingServer;
using bv::reg::testing::TestServer;

namespace {

// Far above what a good exchange on loopback takes; a stalled one hits it.
constexpr auto stall_limit = std::chrono::seconds(5);

template <typename T>
T block(boost::asio::awaitable<T> task) {
    return runtime::shared_runtime().block_on(std::move(task));
}

std::string info_outcome(const ServerConnection& connection) {
    auto info = block(get_info(connection, stall_limit));
    return info ? "ok" : info.error().display();
}

std::string hello_outcome(const ServerConnection& connection, const crypto::DeviceIdentity& id) {
    AgentHello hello{std::uint64_t(std::time(nullptr)) * 1000, "host", "linux x86_64", "0.1.0", 47810, {}};
    auto reply = block(post_signed<AgentHelloReply>(encode_agent_hello(hello), connection, id, "/api/agent/hello",
                                                    stall_limit));
    return reply ? "ok" : reply.error().display();
}

// Opened, welcomed, a ping answered, closed.
std::string line_outcome(const ServerConnection& connection, const crypto::DeviceIdentity& id) {
    std::uint64_t last = 0;
    return block([&]() -> boost::asio::awaitable<std::string> {
        auto line = co_await open_line(connection, id, last, stall_limit);
        if (!line) co_return "open: " + line.error().display();
        auto welcome = co_await runtime::with_timeout(stall_limit, read_line_event(*line));
        if (!welcome) co_return std::string("no welcome in time");
        auto* message = std::get_if<LineMessage>(&*welcome);
        if (!message || !std::holds_alternative<Welcome>(*message)) co_return std::string("no welcome");
        if (auto failed = co_await send_ping(*line)) co_return "ping: " + failed->display();
        auto pong = co_await runtime::with_timeout(stall_limit, read_line_event(*line));
        if (!pong) co_return std::string("no pong in time");
        message = std::get_if<LineMessage>(&*pong);
        if (!message || !std::holds_alternative<Pong>(*message)) co_return std::string("no pong");
        co_await close_line(*line);
        co_return std::string("ok");
    }());
}

// Five rounds of each kind of exchange; the first that fails, or "ok".
std::string rounds(const std::string& address) {
    auto connection = *server_connection(address, std::nullopt);
    auto id = std::move(*crypto::generate_identity());
    for (int round = 0; round < 5; ++round) {
        for (auto outcome : {info_outcome(connection), hello_outcome(connection, id), line_outcome(connection, id)})
            if (outcome != "ok") return "round " + std::to_string(round) + ": " + outcome;
    }
    return "ok";
}

}  // namespace

TEST(SessionTickets, TheTestServersTicketsAheadOfEveryReplyLoseNothing) {
    for (std::string tickets : {"1", "2"}) {
        TestServer server({"--tickets", tickets, "--keep-alive"});
        EXPECT_EQ(rounds(server.address()), "ok") << tickets << " tickets";
    }
}

TEST(SessionTickets, EveryLayoutOfAForeignServersRecordsReadsWhole) {
    TestServer upstream({"--keep-alive"});
    struct Case {
        std::string layout, tickets;
    };
    const std::vector<Case> cases = {
        {"tickets-then-reply", "2"}, {"with-reply", "1"}, {"head-body", "2"}, {"chunked", "2"},
        {"tickets-then-reply", "0"}, {"with-reply", "0"}, {"head-body", "0"}, {"chunked", "0"},
    };
    for (const auto& c : cases) {
        SegmentingServer server(upstream.port, {"--layout", c.layout, "--tickets", c.tickets});
        EXPECT_EQ(rounds(server.address()), "ok") << c.layout << ", " << c.tickets << " tickets";
    }
}

// A server that closes without close_notify after its reply: a whole reply
// is read, with or without tickets ahead of it; only a body cut short fails.
TEST(SessionTickets, AClosingServersWholeReplyReadsAndOnlyACutBodyFails) {
    TestServer upstream({"--keep-alive"});
    for (std::string tickets : {"2", "0"}) {
        for (std::string layout : {"with-reply", "chunked"}) {
            SegmentingServer whole(upstream.port, {"--layout", layout, "--tickets", tickets, "--close"});
            auto connection = *server_connection(whole.address(), std::nullopt);
            EXPECT_EQ(info_outcome(connection), "ok") << layout << ", " << tickets << " tickets";
            EXPECT_EQ(hello_outcome(connection, std::move(*crypto::generate_identity())), "ok")
                << layout << ", " << tickets << " tickets";
        }
        SegmentingServer cut(upstream.port, {"--layout", "with-reply", "--tickets", tickets, "--cut"});
        auto connection = *server_connection(cut.address(), std::nullopt);
        EXPECT_EQ(info_outcome(connection), "HTTP: partial message") << tickets << " tickets";
    }
}

TEST(ProxyTexts, AServerWithoutTls13AndACompressedReplyAreNamed) {
    TestServer upstream({"--keep-alive"});
    SegmentingServer old(upstream.port, {"--tls12", "--tickets", "0"});
    EXPECT_EQ(info_outcome(*server_connection(old.address(), std::nullopt)),
              "cannot reach the register server: the server does not offer TLS 1.3");
    SegmentingServer compressing(upstream.port, {"--gzip", "--tickets", "0"});
    EXPECT_EQ(info_outcome(*server_connection(compressing.address(), std::nullopt)),
              "HTTP: the reply came compressed (gzip) though none was asked for");
}

// nginx with its TLS 1.3 session tickets in front of the test server, as an
// organisation runs it: many requests, none lost; hellos and the line too.
TEST(SessionTickets, ThroughNginxNoRequestIsLost) {
    TestServer upstream;
    bv::reg::testing::NginxProxy nginx(upstream.port);
    auto connection = *server_connection(nginx.address(), std::nullopt);
    int lost = 0;
    std::string first;
    for (int i = 0; i < 1000; ++i) {
        if (auto outcome = info_outcome(connection); outcome != "ok") {
            if (lost++ == 0) first = outcome;
        }
    }
    EXPECT_EQ(lost, 0) << first << "\n" << nginx.error_log();
    EXPECT_EQ(rounds(nginx.address()), "ok") << nginx.error_log();
}
