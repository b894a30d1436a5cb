// The controller's ways to an agent: the candidate order, the staggered QUIC
// race with its time limits and late candidate, and one address with QUIC
// first and TCP with TLS second (also with UDP dropped in a namespace).

#include "support/controller_agent.hpp"
#include "support/controller_checks.hpp"
#include "support/netns.hpp"

#include <bv/lan/controller_connect.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bv::lan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using testing::TestAgent;
namespace quic = session::quic;

using testing::expect_opened;
using testing::must;

SocketAddress at(std::string_view text) {
    auto parsed = parse_socket_address(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SocketAddress());
}

// ---------------------------------------------------------------------------
// Candidate order.

TEST(CandidateOrder, ClassOfEachAddress) {
    struct Case {
        const char* address;
        CandidateClass expected;
    };
    const Case cases[] = {
        {"10.0.0.1", 0},         {"10.255.255.255", 0},   {"172.16.0.1", 0},      {"172.31.255.255", 0},
        {"172.32.0.1", 3},       {"172.15.255.255", 3},   {"192.168.1.9", 0},     {"192.169.0.1", 3},
        {"100.64.0.1", 1},       {"100.127.255.255", 1},  {"100.128.0.1", 3},     {"100.63.255.255", 3},
        {"2001:db8::1", 2},      {"3fff::1", 2},          {"4000::1", 3},         {"1fff::1", 3},
        {"fd00::1", 3},          {"fe80::1", 3},          {"::1", 3},             {"127.0.0.1", 3},
        {"203.0.113.5", 3},      {"::ffff:10.1.2.3", 0},  {"::ffff:100.70.0.1", 1}, {"::ffff:8.8.8.8", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sort_candidates_key(asio::ip::make_address(c.address)), c.expected) << c.address;
}

TEST(CandidateOrder, StableByClass) {
    const std::vector<SocketAddress> given = {at("203.0.113.5:1"), at("192.168.1.9:2"), at("100.70.0.1:3"),
                                              at("[2001:db8::1]:4"), at("10.0.0.2:5")};
    const std::vector<SocketAddress> expected = {at("192.168.1.9:2"), at("10.0.0.2:5"), at("100.70.0.1:3"),
                                                 at("[2001:db8::1]:4"), at("203.0.113.5:1")};
    EXPECT_EQ(sort_candidates(given), expected);
}

// ---------------------------------------------------------------------------

// A UDP port that takes every datagram and never answers.
struct SilentPort {
    explicit SilentPort(runtime::Runtime& rt, IpAddress address = asio::ip::make_address("127.0.0.1"))
        : socket(must(quic::PlainUdpSocket::bind(rt.executor(), SocketAddress(address, 0)))) {}
    SocketAddress address() const { return socket->local_endpoint(); }
    std::shared_ptr<quic::PlainUdpSocket> socket;
};

// A port number this test holds over UDP and TCP alike, so that what it
// sends there over the other protocol reaches no other test's socket. UDP
// takes every datagram and never answers; TCP either accepts and says
// nothing, or, bound but not listening, refuses every connection.
struct HeldPort {
    enum class Tcp { Mute, Refusing };
    HeldPort(runtime::Runtime& rt, Tcp tcp) : tcp_socket(rt.executor()) {
        for (;;) {
            udp.emplace(rt);
            boost::system::error_code ec;
            // Without SO_REUSEADDR, so nobody else binds the number over TCP.
            tcp_socket.open(asio::ip::tcp::v4(), ec);
            if (!ec) tcp_socket.bind(asio::ip::tcp::endpoint(udp->address().address(), udp->address().port()), ec);
            if (!ec && tcp == Tcp::Mute) tcp_socket.listen(asio::socket_base::max_listen_connections, ec);
            if (!ec) return;
            tcp_socket.close(ec);  // the number is taken over TCP elsewhere: try another
        }
    }
    SocketAddress address() const { return udp->address(); }
    std::optional<SilentPort> udp;
    asio::ip::tcp::acceptor tcp_socket;
};

// A QUIC server whose certificate expired, which every controller refuses at once.
struct ExpiredServer {
    explicit ExpiredServer(runtime::Runtime& rt)
        : socket(must(quic::PlainUdpSocket::bind(rt.executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0)))) {
        auto identity = must(crypto::load_tls_identity(must(crypto::generate_identity()),
                                                       static_cast<std::uint64_t>(std::time(nullptr)) - 200 * 86400));
        quic::EndpointConfig config{must(crypto::server_tls_config(identity, crypto::new_device_cert_verifier())),
                                    std::nullopt, session::quic_transport_config(), {}};
        endpoint.emplace(must(quic::Endpoint::create(socket, std::move(config))));
    }
    ~ExpiredServer() { testing::close_endpoint(*endpoint); }
    SocketAddress address() const { return socket->local_endpoint(); }
    std::shared_ptr<quic::PlainUdpSocket> socket;
    std::optional<quic::Endpoint> endpoint;
};

// When each attempt began connecting, and with which delay.
struct AttemptLog {
    struct Entry {
        SocketAddress address;
        std::chrono::milliseconds delay;
        net::Instant at;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    AttemptHook hook() {
        return [this](const SocketAddress& address, std::chrono::milliseconds delay) {
            std::lock_guard lock(mutex);
            entries.push_back({address, delay, std::chrono::steady_clock::now()});
        };
    }
};

// A QUIC attempt given up on still spends its closing period (three probe
// timeouts) holding its endpoint; a runtime of a test's own has to outlive
// that.
void let_abandoned_attempts_close() { std::this_thread::sleep_for(2s); }

std::string connect_text(const DirectResult& result) {
    if (result) return "opened or failed after the start";
    return result.error().display();
}

class ControllerConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto socket = must(quic::PlainUdpSocket::bind(rt.executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0)));
        // Client settings come with each connection.
        endpoint.emplace(must(quic::Endpoint::create(socket, quic::EndpointConfig{})));
    }
    void TearDown() override { testing::close_endpoint(*endpoint); }

    DirectRequest request_for(const SocketAddress& target) {
        return testing::controller_request(folder.path(), socket_address_text(target));
    }

    DirectResult race(const DirectRequest& request, std::vector<SocketAddress> candidates,
                      std::optional<LateCandidate> late = std::nullopt, CandidateRaceOptions options = {}) {
        return rt.block_on(connect_candidates(request, *endpoint, std::move(candidates), std::move(late), options));
    }

    DirectResult to_address(const DirectRequest& request, SocketAddress address, AddressOptions options = {},
                            bool use_quic = true, bool use_tcp = true) {
        return rt.block_on(connect_address(request, address, use_quic, use_tcp, std::move(options)));
    }

    // The process's runtime, which outlives every connection's closing period.
    runtime::Runtime& rt = runtime::shared_runtime();
    testing::TempFolder folder{"bv-controller-connect"};
    std::optional<quic::Endpoint> endpoint;
};

// ---------------------------------------------------------------------------
// The race.

TEST_F(ControllerConnectTest, EmptyListFailsAtOnce) {
    auto request = request_for(at("192.0.2.1:1"));
    auto result = race(request, {});
    EXPECT_EQ(connect_text(result), "could not connect: QUIC: no candidate");
}

TEST_F(ControllerConnectTest, RealAgentWinsOverSilentCandidatesStartedInTurn) {
    TestAgent agent(rt);
    SilentPort first(rt), second(rt);
    AttemptLog log;
    auto request = request_for(agent.address());
    auto result = race(request, {first.address(), second.address(), agent.address()}, std::nullopt,
                       CandidateRaceOptions{.on_attempt = log.hook()});
    expect_opened(result, agent, Transport::Quic);

    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.entries.size(), 3u);
    const SocketAddress order[] = {first.address(), second.address(), agent.address()};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log.entries[i].address, order[i]);
        EXPECT_EQ(log.entries[i].delay, 150ms * static_cast<int>(i));
        if (i > 0) {
            EXPECT_GE(log.entries[i].at, log.entries[i - 1].at);
        }
    }
}

TEST_F(ControllerConnectTest, AllFailingEndsBeforeTheDeadlineWithTheLastFailure) {
    ExpiredServer a(rt), b(rt), c(rt);
    auto request = request_for(a.address());
    const auto started = std::chrono::steady_clock::now();
    // Far apart, so the last to start is the last to fail.
    auto result = race(request, {a.address(), b.address(), c.address()}, std::nullopt,
                       CandidateRaceOptions{.stagger = 400ms});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    const auto text = connect_text(result);
    const auto prefix = "could not connect: QUIC: " + socket_address_text(c.address()) + ": ";
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_GT(text.size(), prefix.size()) << text;
}

TEST_F(ControllerConnectTest, NothingAnsweringTimesOutAfterSixSeconds) {
    SilentPort silent(rt);
    auto request = request_for(silent.address());
    auto result = race(request, {silent.address()});
    EXPECT_EQ(connect_text(result), "could not connect: QUIC: no candidate answered within 6 s (no candidate)");
}

TEST_F(ControllerConnectTest, LateSourceLengthensTheLimit) {
    SilentPort silent(rt);
    auto request = request_for(silent.address());
    auto [sender, late] = runtime::OneShot<SocketAddress>::make(rt.executor());
    auto result = race(request, {silent.address()}, std::move(late),
                       CandidateRaceOptions{.limit = 1000ms, .late_extension = 1000ms});
    EXPECT_EQ(connect_text(result), "could not connect: QUIC: no candidate answered within 2 s (no candidate)");
}

TEST_F(ControllerConnectTest, LateCandidateIsTriedAtOnce) {
    TestAgent agent(rt);
    auto request = request_for(agent.address());
    auto [sender, late] = runtime::OneShot<SocketAddress>::make(rt.executor());
    AttemptLog log;
    std::thread deliver([&sender = sender, address = agent.address()] {
        std::this_thread::sleep_for(200ms);
        sender.send(address);
    });
    auto result = race(request, {}, std::move(late), CandidateRaceOptions{.on_attempt = log.hook()});
    deliver.join();
    expect_opened(result, agent, Transport::Quic);
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].delay, 0ms);
}

TEST_F(ControllerConnectTest, LateSourceGivingNothingEndsTheRace) {
    auto request = request_for(at("192.0.2.1:1"));
    auto [sender, late] = runtime::OneShot<SocketAddress>::make(rt.executor());
    { auto dropped = std::move(sender); }
    auto result = race(request, {}, std::move(late));
    EXPECT_EQ(connect_text(result), "could not connect: QUIC: no candidate");
}

// ---------------------------------------------------------------------------
// One address.

TEST_F(ControllerConnectTest, AddressOpensOverQuicOnBothLoopbacks) {
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(loopback);
        TestAgent agent(rt, {.address = asio::ip::make_address(loopback)});
        auto request = request_for(agent.address());
        auto result = to_address(request, agent.address());
        expect_opened(result, agent, Transport::Quic);
    }
}

TEST_F(ControllerConnectTest, AgentWithoutQuicOpensOverTcp) {
    TestAgent agent(rt, {.quic = false});
    auto request = request_for(agent.address());
    std::string quic_failure;
    auto result = to_address(request, agent.address(),
                             AddressOptions{.quic_limit = 500ms,
                                            .on_quic_failed = [&](const std::string& text) { quic_failure = text; }});
    expect_opened(result, agent, Transport::Tcp);
    EXPECT_TRUE(quic_failure.starts_with("QUIC: ")) << quic_failure;
}

TEST_F(ControllerConnectTest, ChangedIdentityIsNotRetriedOverTcp) {
    auto request = request_for(at("127.0.0.1:1"));
    crypto::PublicKey old_key;
    std::uint16_t port = 0;
    {
        TestAgent first(rt);
        port = first.address().port();
        request.target_address = first.address_text();
        expect_opened(to_address(request, first.address()), first, Transport::Quic);
        old_key = first.key();
    }
    // A new identity on the same address.
    TestAgent second(rt, {.port = port});
    auto refused = to_address(request, second.address());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (DirectConnectError{DirectConnectError::IdentityChanged{old_key, second.key()}}));
    EXPECT_EQ(second.opened(), 0u);

    request.accepted_identity = second.key();
    expect_opened(to_address(request, second.address()), second, Transport::Quic);
    EXPECT_EQ(must(crypto::read_pin(*request.pins, crypto::PinKey::address(request.target_address))), second.key());
}

TEST_F(ControllerConnectTest, FailureTextsNameEachTransport) {
    HeldPort silent(rt, HeldPort::Tcp::Refusing);
    HeldPort mute(rt, HeldPort::Tcp::Mute);
    auto request = request_for(silent.address());
    const AddressOptions quick{.quic_limit = 300ms, .tcp_connect_limit = 300ms, .tls_limit = 300ms};

    auto quic_only = to_address(request, silent.address(), quick, true, false);
    EXPECT_EQ(connect_text(quic_only), "could not connect: QUIC: timed out");

    // The mute port's UDP socket never answers: QUIC times out there too.
    auto both = to_address(request, mute.address(), quick);
    EXPECT_EQ(connect_text(both), "could not connect: QUIC: timed out; TCP: TLS timed out");

    // Nothing listens on the silent port's number over TCP.
    auto refused = to_address(request, silent.address(), quick, false, true);
    EXPECT_TRUE(connect_text(refused).starts_with("could not connect: no transport tried; TCP: ")) << connect_text(refused);
    EXPECT_NE(connect_text(refused), "could not connect: no transport tried; TCP: timed out");
}

// ---------------------------------------------------------------------------
// UDP dropped: QUIC times out and TCP with TLS opens.

TEST(ControllerWithoutUdp, FallsBackToTcp) {
    if (auto why = testing::netns_unavailable()) GTEST_SKIP() << *why;
    auto ns = testing::NetNamespace::create(testing::unique_netns_prefix() + "ctl");
    ASSERT_TRUE(ns.has_value()) << ns.error();
    // Every UDP datagram, and TCP to the discard port, vanish on the way in.
    auto rules = ns->nft("table inet blocked {\n"
                         "  chain input {\n"
                         "    type filter hook input priority 0;\n"
                         "    meta l4proto udp drop\n"
                         "    tcp dport 9 drop\n"
                         "  }\n"
                         "}\n");
    ASSERT_TRUE(rules.has_value()) << rules.error();
    auto inside = testing::NamespaceThread::enter(*ns);
    ASSERT_TRUE(inside.has_value()) << inside.error();

    (*inside)->run([] {
        // Every thread of this runtime starts inside the namespace.
        runtime::Runtime rt;
        testing::TempFolder folder("bv-controller-no-udp");
        TestAgent agent(rt);
        auto request = testing::controller_request(folder.path(), agent.address_text());
        std::string quic_failure;
        AddressOptions options{.on_quic_failed = [&](const std::string& text) { quic_failure = text; }};
        auto result = rt.block_on(connect_address(request, agent.address(), true, true, options));
        expect_opened(result, agent, Transport::Tcp);
        EXPECT_EQ(quic_failure, "QUIC: timed out");

        // Neither transport answers.
        auto nothing = rt.block_on(connect_address(request, SocketAddress(agent.address().address(), 9), true, true,
                                                   AddressOptions{.quic_limit = 300ms, .tcp_connect_limit = 300ms}));
        EXPECT_EQ(connect_text(nothing), "could not connect: QUIC: timed out; TCP: timed out");
        let_abandoned_attempts_close();
    });
}

}  // namespace
}  // namespace bv::lan
