// The controller's connection through the link service against the test
// registration server standing in for the host. The whole process moves
// into a network namespace of its own before any test runs, with the
// loopback up and sixteen more addresses on it: candidate lines never name
// a loopback address, and every probe and punch stays inside.

#include <bv/client/link/link.hpp>
#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/lan/nat_endpoint.hpp>
#include <bv/register/api.hpp>
#include <bv/register/error.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/stream_router.hpp>

#include "support/nat_quic.hpp"
#include "support/netns.hpp"
#include "support/test_server_process.hpp"
#include "support/stun_peers.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace bv::client {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using lan::testing::block;
using lan::testing::start;

constexpr auto safety = 20s;
constexpr const char* host_ip = "198.18.77.1";

std::optional<std::string> isolation_failure = "not isolated yet";

class Isolation : public ::testing::Environment {
public:
    void SetUp() override { isolation_failure = lan::testing::isolate_process(); }
};
[[maybe_unused]] const auto* isolation = ::testing::AddGlobalTestEnvironment(new Isolation);

// The test registration server as a child process.
struct TestServer : reg::testing::TestServer {
    using reg::testing::TestServer::TestServer;

    reg::ServerConnection connection() const {
        auto pinned = reg::parse_hex32(pin);
        auto c = reg::server_connection(reg::host_port("127.0.0.1", port), crypto::Digest(*pinned));
        EXPECT_TRUE(c);
        return *c;
    }
    crypto::PublicKey root_key() const { return *reg::parse_hex32(root); }

    // Registers `identity` with a hello; its partner id.
    std::uint32_t hello(const crypto::DeviceIdentity& identity) const {
        const auto ms = std::uint64_t(std::time(nullptr)) * 1000;
        auto body = reg::encode_agent_hello({ms, "host", "linux x86_64", "1", 47810, {}});
        auto conn = connection();
        auto reply = block(reg::post_signed<reg::AgentHelloReply>(std::move(body), conn, identity,
                                                                  "/api/agent/hello", reg::request_limit));
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().display());
        return reply ? reply->partner_id : 0;
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "|") + l;
    return out;
}

struct Logged {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    ProbeLog callable() const {
        return [m = mutex, l = lines](const std::string& text) {
            std::lock_guard lock(*m);
            l->push_back(text);
        };
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(*mutex);
        return *lines;
    }
    std::string starting(const std::string& prefix) const {
        for (const auto& l : all())
            if (l.rfind(prefix, 0) == 0) return l;
        return "(no line " + prefix + "...)";
    }
};

struct Attempt {
    Logged log;
    std::expected<LinkRoute, std::string> result;
};

Attempt attempt(const TestServer& server, const crypto::PublicKey& root, std::uint32_t partner, LinkOptions options) {
    const auto conn = server.connection();
    const auto identity = *crypto::generate_identity();
    Attempt out{{}, std::unexpected(std::string("not run"))};
    auto task = connect_via_link(out.log.callable(), conn, identity, root, partner, std::move(options));
    out.result = block(std::move(task));
    return out;
}

LinkOptions no_stun() {
    LinkOptions o;
    o.stun_servers = {};
    return o;
}

std::string host_at(std::uint16_t port) { return lan::socket_address_text({asio::ip::make_address(host_ip), port}); }

class LinkRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (isolation_failure) GTEST_SKIP() << *isolation_failure;
    }
    crypto::DeviceIdentity host = *crypto::generate_identity();
};

// ---------------------------------------------------------------------------

// The main road: the host's lines come back, its binding checks, punches
// reach its first address and QUIC opens to its second, where the host
// presents the key of its binding.
TEST_F(LinkRouteTest, ReachesTheHostThroughItsAnswer) {
    udp::socket punched(runtime::shared_runtime().executor(), udp::endpoint(asio::ip::make_address(host_ip), 0));
    auto agent = lan::bind_nat_socket_at(runtime::shared_runtime().executor(), {asio::ip::make_address(host_ip), 0});
    ASSERT_TRUE(agent);
    auto host_tls = crypto::load_tls_identity(*crypto::identity_from_pkcs8(host.pkcs8()), std::uint64_t(std::time(nullptr)));
    ASSERT_TRUE(host_tls);
    auto server_tls = crypto::server_tls_config(*host_tls, crypto::new_device_cert_verifier());
    ASSERT_TRUE(server_tls);
    auto agent_endpoint = lan::endpoint_on_nat_socket(*agent, *server_tls);
    ASSERT_TRUE(agent_endpoint);

    const std::vector<std::string> lines{"host " + host_at(punched.local_endpoint().port()),
                                         "host 127.0.0.1:4000",  // never offered to a peer
                                         "host " + host_at((*agent)->local_port())};
    TestServer server({"--connect-stand-in", joined(lines)});
    const auto partner = server.hello(host);
    auto run = attempt(server, server.root_key(), partner, no_stun());
    ASSERT_TRUE(run.result) << run.result.error();
    auto& route = *run.result;

    const auto offer = run.log.starting("offer     our candidates ");
    EXPECT_NE(offer.find("[\"host 198.18.77.1:" + std::to_string(route.socket->local_port()) + "\""), std::string::npos)
        << offer;
    EXPECT_EQ(offer.find("srflx"), std::string::npos) << "no STUN server answered: " << offer;
    EXPECT_EQ(offer.find("nat hard"), std::string::npos) << offer;
    const std::vector<lan::SocketAddress> expected{punched.local_endpoint(),
                                                   {asio::ip::make_address(host_ip), (*agent)->local_port()}};
    EXPECT_EQ(route.addresses, expected);
    EXPECT_EQ(run.log.starting("answer    "), "answer    its candidates [" + lan::socket_address_text(expected[0]) +
                                                  ", " + lan::socket_address_text(expected[1]) + "]");
    EXPECT_FALSE(route.birthday);
    EXPECT_EQ(run.log.starting("birthday  "), "(no line birthday  ...)");
    EXPECT_EQ(route.binding.partner_id, partner);
    EXPECT_EQ(route.binding.identity_key, host.public_key());

    // Five punches, one id, from the route's socket.
    std::array<std::uint8_t, 1500> buffer;
    std::optional<lan::TransactionId> id;
    for (int i = 0; i < 5; ++i) {
        udp::endpoint from;
        auto got = block(runtime::with_timeout(
            safety, punched.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable)));
        ASSERT_TRUE(got);
        base::ByteView datagram(buffer.data(), *got);
        ASSERT_TRUE(lan::is_stun(datagram));
        EXPECT_EQ(lan::stun_type(datagram), lan::stun_binding_indication);
        EXPECT_EQ(from.port(), route.socket->local_port());
        if (!id) id = lan::stun_transaction_id(datagram);
        EXPECT_EQ(lan::stun_transaction_id(datagram), *id);
    }

    auto client_tls = crypto::client_tls_config(lan::testing::identity(), crypto::new_device_cert_verifier());
    ASSERT_TRUE(client_tls);
    auto accepted = start(agent_endpoint->accept());
    auto connecting =
        route.endpoint.connect(route.addresses[1], {*client_tls, session::quic_transport_config()});
    ASSERT_TRUE(connecting) << connecting.error().display();
    auto connection = block(connecting->established());
    ASSERT_TRUE(connection) << connection.error().display();
    auto certificate = session::quic_peer_certificate(*connection);
    ASSERT_TRUE(certificate);
    auto presented = crypto::verify_device_cert(*certificate, std::uint64_t(std::time(nullptr)));
    ASSERT_TRUE(presented);
    EXPECT_EQ(*presented, route.binding.identity_key);
    ASSERT_TRUE(*accepted.get());
    connection->close(0, "");
}

TEST_F(LinkRouteTest, RefusesAnAnswerThatDoesNotCheck) {
    const std::string some_host = "host " + host_at(5000);
    const std::string binding_text = "the link service's binding for this computer does not check";
    const std::string unexpected = "the link service: unexpected answer from the register server";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool other_root = false;
        bool known = true;  // the partner said hello
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a binding for another computer's key", {"--connect-reply", "other-binding"}, false, true, binding_text},
        {"no binding", {"--connect-reply", "bad-binding"}, false, true, binding_text},
        {"an expired binding", {"--connect-reply", "expired-binding"}, false, true, binding_text},
        {"a binding under another root", {}, true, true, binding_text},
        {"the session one digit off", {"--connect-reply", "other-session"}, false, true, unexpected},
        {"another partner", {"--connect-reply", "other-partner"}, false, true, unexpected},
        {"an unknown computer", {}, false, false, "the link service: that computer is not online (HTTP 404)"},
        {"no address this socket can use", {}, false, true,
         "the computer gave no address this computer can reach"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--connect-stand-in",
                                      c.expected.starts_with("the computer gave")
                                          ? "host 127.0.0.1:5000|host 0.0.0.0:5000|nonsense"
                                          : some_host};
        args.insert(args.end(), c.args.begin(), c.args.end());
        TestServer server(args);
        auto partner = server.hello(host);
        (void)server.hello(*crypto::generate_identity());
        if (!c.known) partner += 7;
        auto root = server.root_key();
        if (c.other_root) root = crypto::generate_identity()->public_key();
        auto run = attempt(server, root, partner, no_stun());
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error(), c.expected) << c.name;
    }
}

TEST_F(LinkRouteTest, AServerThatDoesNotAnswerTimesOut) {
    TestServer server({"--answer", "/api/connect=silent"});
    auto options = no_stun();
    options.limit = 1s;  // stands for the 15 s of a real attempt
    auto run = attempt(server, server.root_key(), server.hello(host), std::move(options));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "the link service: the register server timed out");
}

// Which side probes, from what STUN said of this computer and what the
// host's lines say of it. Two scripted STUN servers that see two ports make
// this computer's NAT hard.
TEST_F(LinkRouteTest, BirthdayProbingFollowsBothNats) {
    using lan::testing::ScriptedPeer;
    const auto mapped_a = *lan::parse_socket_address("203.0.113.5:1000");
    const auto mapped_b = *lan::parse_socket_address("203.0.113.5:2000");
    ScriptedPeer stun_a("127.0.0.1", ScriptedPeer::stun_server(mapped_a));
    ScriptedPeer stun_b("127.0.0.2", ScriptedPeer::stun_server(mapped_b));
    const std::vector<std::string> hard{lan::socket_address_text(stun_a.address()),
                                        lan::socket_address_text(stun_b.address())};
    const std::vector<std::string> easy{lan::socket_address_text(stun_a.address())};
    const std::string host_line = "host " + host_at(5000);
    struct Case {
        const char* name;
        std::vector<std::string> stun;
        std::vector<std::string> host_lines;
        std::string birthday_line;  // empty: none
        bool birthday = false;
        std::size_t addresses = 2;  // in the route
    };
    const std::vector<Case> cases{
        {"hard here, easy there", hard, {host_line, "srflx 198.51.100.9:7000"},
         "birthday  hard NAT here: 256 sockets toward 198.51.100.9:7000", true},
        {"hard on both sides", hard, {host_line, "srflx 198.51.100.9:7000", "nat hard"},
         "birthday  hard NAT on both sides: cannot meet", false, 0},
        {"hard on both sides, behind one NAT", hard, {host_line, "srflx 203.0.113.5:7000", "nat hard"},
         "birthday  hard NAT on both sides: cannot meet", false},
        {"easy here, hard there", easy, {host_line, "srflx 198.18.77.2:7000", "nat hard"},
         "birthday  hard NAT there: probing 198.18.77.2", true},
        {"hard there without a public address", easy, {host_line, "nat hard"}, "", false, 1},
        {"easy on both sides", easy, {host_line, "srflx 198.51.100.9:7000"}, "", false},
    };
    for (const auto& c : cases) {
        TestServer server({"--connect-stand-in", joined(c.host_lines)});
        LinkOptions options;
        options.stun_servers = c.stun;
        auto run = attempt(server, server.root_key(), server.hello(host), std::move(options));
        ASSERT_TRUE(run.result) << c.name << ": " << run.result.error();
        EXPECT_EQ(run.result->birthday.has_value(), c.birthday) << c.name;
        EXPECT_EQ(run.result->addresses.size(), c.addresses) << c.name;
        const auto line = run.log.starting("birthday  ");
        EXPECT_EQ(line, c.birthday_line.empty() ? "(no line birthday  ...)" : c.birthday_line) << c.name;

        // Behind the hard NAT: the first 15 host lines and the marker, no
        // reflexive line; else the reflexive line the one server saw.
        const auto offer = run.log.starting("offer     our candidates ");
        const bool hard_here = c.stun.size() == 2;
        std::size_t host_lines = 0;
        for (std::size_t at = offer.find("\"host "); at != std::string::npos; at = offer.find("\"host ", at + 1))
            ++host_lines;
        EXPECT_EQ(host_lines, 15u) << c.name << ": " << offer;
        EXPECT_EQ(offer.find("\"nat hard\"]") != std::string::npos, hard_here) << c.name << ": " << offer;
        EXPECT_EQ(offer.find("\"srflx 203.0.113.5:1000\"") != std::string::npos, !hard_here) << c.name << ": " << offer;
    }
}

}  // namespace
}  // namespace bv::client
