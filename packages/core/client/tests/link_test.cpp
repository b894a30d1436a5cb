// The probe tasks of a connection through the link service, over real UDP
// sockets. Tests that spray random ports run inside a network namespace of
// their own, so that no datagram reaches another program's socket; the
// others send only to sockets of the test on loopback.

#include <bv/client/link/link.hpp>
#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/lan/nat_endpoint.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/stream_router.hpp>

#include "support/nat_quic.hpp"
#include "support/netns.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bv::client {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using lan::testing::block;
using lan::testing::start;

// Far beyond what any step takes; only keeps a broken test from hanging.
constexpr auto safety = 20s;

runtime::Executor executor() { return runtime::shared_runtime().executor(); }

lan::SocketAddress loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A task's log texts in the order they came.
struct LogLines {
    std::shared_ptr<runtime::BoundedQueue<std::string>> queue =
        std::make_shared<runtime::BoundedQueue<std::string>>(executor(), 64);
    ProbeLog callable() const {
        return [q = queue](const std::string& text) { q->try_send(text); };
    }
    // The next line; "(none)" when the safety limit passes.
    std::string next() const {
        auto q = queue;
        auto got = block(runtime::with_timeout(safety, q->receive()));
        return got && *got ? **got : "(none)";
    }
};

lan::NatSocketPtr nat_socket(const lan::SocketAddress& at) {
    auto socket = lan::bind_nat_socket_at(executor(), at);
    EXPECT_TRUE(socket) << socket.error().message();
    return *socket;
}

udp::socket plain_socket() {
    udp::socket s(executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s;
}

struct Datagram {
    lan::SocketAddress from;
    base::Bytes bytes;
};

// The next `count` datagrams on `socket`; fewer when the limit passes.
std::vector<Datagram> receive(udp::socket& socket, std::size_t count) {
    auto task = [&]() -> asio::awaitable<std::vector<Datagram>> {
        std::vector<Datagram> out;
        std::array<std::uint8_t, 1500> buffer;
        while (out.size() < count) {
            udp::endpoint from;
            auto got = co_await runtime::with_timeout(
                safety, socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable));
            if (!got) break;
            out.push_back({from, base::Bytes(buffer.begin(), buffer.begin() + std::ptrdiff_t(*got))});
        }
        co_return out;
    };
    return block(task());
}

bool is_indication(const Datagram& d) {
    return d.bytes.size() == lan::stun_header_size && lan::is_stun(d.bytes) &&
           lan::stun_type(d.bytes) == lan::stun_binding_indication;
}

std::shared_ptr<lan::CommandQueue> endpoint_queue() { return std::make_shared<lan::CommandQueue>(executor(), 4); }

lan::QuicServerSettings server_settings() {
    auto tls = crypto::server_tls_config(lan::testing::identity(), crypto::new_device_cert_verifier());
    EXPECT_TRUE(tls);
    return {*tls, session::quic_transport_config()};
}

session::quic::ClientConfig client_config() {
    auto tls = crypto::client_tls_config(lan::testing::identity(), crypto::new_device_cert_verifier());
    EXPECT_TRUE(tls);
    return {*tls, session::quic_transport_config()};
}

ProbeTarget target_of(const lan::SocketAddress& controller) {
    const std::vector<lan::Candidate> candidates{{lan::CandidateKind::Srflx, controller}};
    return *probe_target(candidates, controller.address().to_string());
}

// A QUIC connection from `client` to `address`, accepted on `server`.
void expect_connects(session::quic::Endpoint server, session::quic::Endpoint client, const lan::SocketAddress& address,
                     const session::quic::ClientConfig& config) {
    auto accepted = start(server.accept());
    auto connecting = client.connect(address, config);
    ASSERT_TRUE(connecting) << connecting.error().display();
    auto at_client = block(connecting->established());
    auto at_server = std::move(*accepted.get());
    ASSERT_TRUE(at_client) << at_client.error().display();
    ASSERT_TRUE(at_server) << at_server.error().display();
    at_client->close(0, "");
}

// ---------------------------------------------------------------------------

TEST(PastTwoHardNats, AllBehindOneNatElseOnlyIpv6) {
    auto at = [](const char* text) { return *lan::parse_socket_address(text); };
    const std::vector<lan::SocketAddress> host_addresses{at("10.1.0.2:4000"), at("[2001:db8::2]:4000"),
                                                         at("198.51.100.7:6000")};
    const auto here = boost::asio::ip::make_address("198.51.100.7");
    struct Case {
        const char* name;
        std::optional<lan::SocketAddress> public_there;
        std::vector<lan::SocketAddress> expected;
    };
    const std::vector<Case> cases{
        {"the same public address", at("198.51.100.7:9000"), host_addresses},
        {"written IPv4-mapped", at("[::ffff:198.51.100.7]:9000"), host_addresses},
        {"another public address", at("203.0.113.9:9000"), {at("[2001:db8::2]:4000")}},
        {"none known", std::nullopt, {at("[2001:db8::2]:4000")}},
    };
    for (const auto& c : cases) EXPECT_EQ(past_two_hard_nats(host_addresses, here, c.public_there), c.expected) << c.name;
    EXPECT_TRUE(past_two_hard_nats({at("10.1.0.2:4000")}, here, at("203.0.113.9:9000")).empty());
}

TEST(ProbeTarget, OnlyTheReflexiveAddressTheServerSaw) {
    auto at = [](const char* text) { return *lan::parse_socket_address(text); };
    const lan::Candidate host{lan::CandidateKind::Host, at("198.51.100.7:4000")};
    const lan::Candidate other{lan::CandidateKind::Srflx, at("203.0.113.9:5000")};
    const lan::Candidate seen{lan::CandidateKind::Srflx, at("198.51.100.7:6000")};
    const lan::Candidate seen_v6{lan::CandidateKind::Srflx, at("[2001:db8::7]:6000")};
    struct Case {
        const char* name;
        std::vector<lan::Candidate> candidates;
        std::string controller_ip;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"the seen IP", {host, other, seen}, "198.51.100.7", "198.51.100.7:6000"},
        {"written IPv4-mapped by the server", {seen}, "::ffff:198.51.100.7", "198.51.100.7:6000"},
        {"a host line of the seen IP does not count", {host}, "198.51.100.7", std::nullopt},
        {"a reflexive address elsewhere", {other}, "198.51.100.7", std::nullopt},
        {"IPv6 is not probed", {seen_v6}, "2001:db8::7", std::nullopt},
        {"no address from the server", {seen}, "", std::nullopt},
        {"a port in the server's text", {seen}, "198.51.100.7:6000", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = probe_target(c.candidates, c.controller_ip);
        std::optional<std::string> text;
        if (got) text = lan::socket_address_text(got->address());
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(ProbeGate, ANewTurnStopsTheOldestWhenAllAreOut) {
    ProbeGate gate(2);
    auto first = gate.enter();
    auto second = gate.enter();
    EXPECT_EQ(gate.held(), 2u);
    EXPECT_FALSE(first.stopped());
    const auto asked = first.stop_question();
    auto third = gate.enter();
    EXPECT_TRUE(first.stopped()) << "the oldest makes room";
    EXPECT_TRUE(asked()) << "the question sees the stop after it was taken";
    EXPECT_FALSE(second.stopped());
    EXPECT_FALSE(third.stopped());
    EXPECT_EQ(gate.held(), 2u);
    auto moved = std::move(second);
    EXPECT_EQ(gate.held(), 2u) << "a moved turn still holds its place";
    { auto gone = std::move(moved); }
    EXPECT_EQ(gate.held(), 1u);
    auto fourth = gate.enter();
    EXPECT_FALSE(third.stopped()) << "a free place stops nobody";
    EXPECT_FALSE(fourth.stopped());
}

// Two offers close together: both are punched, each under its own id, and
// each gets a probing set of its own; a third stops the oldest race at once
// rather than after its 5 s.
TEST(ProbeTasks, OffersCloseTogetherEachProbeAndTheOldestMakesRoom) {
    auto agent = nat_socket(loopback(0));
    auto first = plain_socket();
    auto second = plain_socket();
    auto silent = plain_socket();  // where the races probe
    const auto first_at = first.local_endpoint();
    const auto second_at = second.local_endpoint();

    ProbeGate gate(2);
    auto handed = endpoint_queue();
    std::vector<LogLines> logs(3);
    const auto race = [&](LogLines& log) {
        auto sockets = lan::open_probe_sockets(executor(), 1);
        ASSERT_TRUE(sockets);
        race_here_task(executor(), gate.enter(), std::move(*sockets), target_of(silent.local_endpoint()),
                       lan::AgentHandle{server_settings(), lan::CommandSender(handed)}, log.callable());
    };
    punch_task(executor(), agent, {first_at});
    race(logs[0]);
    punch_task(executor(), agent, {second_at});
    race(logs[1]);
    EXPECT_EQ(gate.held(), 2u) << "the second offer has its own probing set";

    const auto at_first = receive(first, 5);
    const auto at_second = receive(second, 5);
    ASSERT_EQ(at_first.size(), 5u);
    ASSERT_EQ(at_second.size(), 5u);
    std::vector<lan::TransactionId> punched_first;
    for (const auto& d : at_first) {
        ASSERT_TRUE(is_indication(d));
        EXPECT_EQ(d.from.port(), agent->local_port());
        punched_first.push_back(lan::stun_transaction_id(d.bytes));
    }
    for (const auto& d : at_second) {
        ASSERT_TRUE(is_indication(d));
        EXPECT_EQ(d.from.port(), agent->local_port());
        EXPECT_EQ(lan::stun_transaction_id(d.bytes), lan::stun_transaction_id(at_second.front().bytes));
        EXPECT_NE(lan::stun_transaction_id(d.bytes), punched_first.front()) << "each offer has its own id";
    }
    for (const auto& id : punched_first) EXPECT_EQ(id, punched_first.front());

    race(logs[2]);
    EXPECT_EQ(logs[0].next(), "birthday  stopped for a newer offer");
    EXPECT_EQ(logs[1].next(), "birthday  no probe arrived");
    EXPECT_EQ(logs[2].next(), "birthday  no probe arrived");
    EXPECT_FALSE(handed->try_receive());
    // The turns go with the tasks' frames, just after their last lines.
    for (int i = 0; i < 2000 && gate.held() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(gate.held(), 0u) << "every turn leaves once its race has ended";
}

// The controller's race that nobody answers closes its reply slot.
TEST(ProbeTasks, ControllerRaceWithoutWinnerClosesTheSlot) {
    auto host = plain_socket();
    auto sockets = lan::open_probe_sockets(executor(), 2);
    ASSERT_TRUE(sockets);
    LogLines log;
    auto [slot, result] = runtime::OneShot<BirthdayRoute>::make(executor());
    race_here_task(executor(), std::move(*sockets), host.local_endpoint(), log.callable(), std::move(slot));
    EXPECT_EQ(log.next(), "birthday  no probe arrived");
    auto got = block(result.receive());
    EXPECT_FALSE(got);
}

// The winner of a host race answers under the id it heard, which is how an
// easy controller learns the public port of that socket; the hand-over then
// finds the agent gone.
TEST(ProbeTasks, RaceWonAfterTheAgentStopped) {
    auto controller = plain_socket();
    auto sockets = lan::open_probe_sockets(executor(), 1);
    ASSERT_TRUE(sockets);
    const auto probe_port = sockets->front().local_endpoint().port();
    ProbeGate gate;
    LogLines log;
    auto handed = endpoint_queue();
    lan::AgentHandle details{server_settings(), lan::CommandSender(handed)};
    handed->close();  // the agent's accept loop has ended
    race_here_task(executor(), gate.enter(), std::move(*sockets), target_of(controller.local_endpoint()),
                   std::move(details), log.callable());

    lan::TransactionId id;
    crypto::random_bytes(id);
    const auto probe = lan::stun_header(lan::stun_binding_indication, id);
    controller.send_to(asio::buffer(probe), loopback(probe_port));

    EXPECT_EQ(log.next(), "birthday  a probe reached port " + std::to_string(probe_port) + "; listening there");
    EXPECT_EQ(log.next(), "birthday  the agent has stopped");
    // The race's own indications came first; the answer follows the win.
    bool echoed = false;
    for (int i = 0; i < 40 && !echoed; ++i) {
        const auto got = receive(controller, 1);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(is_indication(got[0]));
        EXPECT_EQ(got[0].from.port(), probe_port);
        echoed = lan::stun_transaction_id(got[0].bytes) == id;
    }
    EXPECT_TRUE(echoed) << "the winner answers with the id it heard";
}

// ---------------------------------------------------------------------------
// Birthday probing for real: the sprays of 2048 datagrams stay inside a
// namespace of the test.

class Spraying : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = lan::testing::netns_unavailable()) GTEST_SKIP() << *why;
        auto ns = lan::testing::NetNamespace::create(lan::testing::unique_netns_prefix() + "link");
        ASSERT_TRUE(ns) << ns.error();
        ns_.emplace(std::move(*ns));
        auto thread = lan::testing::NamespaceThread::enter(*ns_);
        ASSERT_TRUE(thread) << thread.error();
        thread_ = std::move(*thread);
    }
    void TearDown() override {
        thread_.reset();
        ns_.reset();
    }

    // Sockets opened inside the namespace. The sides use two loopback IPs,
    // so that a spray never hits the spraying socket itself.
    lan::NatSocketPtr inside_nat_socket(const lan::IpAddress& ip) {
        return thread_->run([ip] { return nat_socket({ip, 0}); });
    }
    std::vector<udp::socket> inside_probe_sockets() {
        auto sockets = thread_->run([] { return lan::open_probe_sockets(executor()); });
        EXPECT_TRUE(sockets) << sockets.error().message();
        return sockets ? std::move(*sockets) : std::vector<udp::socket>{};
    }

    std::optional<lan::testing::NetNamespace> ns_;
    std::unique_ptr<lan::testing::NamespaceThread> thread_;
};

const lan::IpAddress host_ip = asio::ip::make_address("127.0.0.1");
const lan::IpAddress controller_ip = asio::ip::make_address("127.0.0.2");

std::string port_of(const std::string& line, const std::string& prefix) {
    if (line.rfind(prefix, 0) != 0) return "(not " + prefix + "...: " + line + ")";
    return line.substr(prefix.size(), line.find(';') - prefix.size());
}

// Host behind the hard NAT: its race hears the controller's spray, hands the
// winner to the agent, and the controller learns that socket's port from its
// answer and connects there.
TEST_F(Spraying, HardHostIsReachedOnItsWinningSocket) {
    auto controller = inside_nat_socket(controller_ip);
    auto sockets = inside_probe_sockets();
    ASSERT_FALSE(sockets.empty());
    const auto config = client_config();
    auto client = lan::endpoint_on_nat_socket(controller, std::nullopt);
    ASSERT_TRUE(client);
    ProbeGate gate;
    LogLines host_log, controller_log;
    auto handed = endpoint_queue();
    race_here_task(executor(), gate.enter(), std::move(sockets), target_of({controller_ip, controller->local_port()}),
                   lan::AgentHandle{server_settings(), lan::CommandSender(handed)}, host_log.callable());
    auto [slot, result] = runtime::OneShot<BirthdayRoute>::make(executor());
    lan::TransactionId id;
    crypto::random_bytes(id);
    probe_there_task(executor(), host_ip, id, controller, *client, controller_log.callable(),
                     std::move(slot));

    const auto host_line = host_log.next();
    const auto controller_line = controller_log.next();
    const auto port = port_of(host_line, "birthday  a probe reached port ");
    EXPECT_EQ(port_of(controller_line, "birthday  a probe reached its port "), port);
    EXPECT_EQ(controller_line, "birthday  a probe reached its port " + port + "; connecting there");
    auto route = block(result.receive());
    ASSERT_TRUE(route);
    EXPECT_EQ(lan::socket_address_text(route->address), "127.0.0.1:" + port);
    auto agent_endpoint = block(runtime::with_timeout(safety, handed->receive()));
    ASSERT_TRUE(agent_endpoint && *agent_endpoint);
    expect_connects(**agent_endpoint, route->endpoint, route->address, config);
}

// Controller behind the hard NAT: the host sprays from the agent's socket,
// the controller's race wins and its endpoint reaches the agent.
TEST_F(Spraying, HardControllerConnectsFromItsWinningSocket) {
    auto agent = inside_nat_socket(host_ip);
    auto sockets = inside_probe_sockets();
    ASSERT_FALSE(sockets.empty());
    auto server = lan::endpoint_on_nat_socket(agent, server_settings().tls);
    ASSERT_TRUE(server);
    ProbeGate gate;
    LogLines controller_log;
    auto [slot, result] = runtime::OneShot<BirthdayRoute>::make(executor());
    const auto agent_at = lan::SocketAddress(host_ip, agent->local_port());
    race_here_task(executor(), std::move(sockets), agent_at, controller_log.callable(), std::move(slot));
    // The race's probes to the agent leave from the loopback's preferred
    // source, the host's IP; only the IP matters to the spray.
    probe_there_task(executor(), gate.enter(), target_of({host_ip, 1}), agent);

    const auto line = controller_log.next();
    EXPECT_EQ(line, "birthday  a probe reached port " + port_of(line, "birthday  a probe reached port ") +
                        "; connecting from it");
    auto route = block(result.receive());
    ASSERT_TRUE(route);
    EXPECT_EQ(route->address, agent_at);
    expect_connects(*server, route->endpoint, route->address, client_config());
}

TEST_F(Spraying, NoAnswerToTheProbesClosesTheSlot) {
    auto controller = inside_nat_socket(controller_ip);
    auto client = lan::endpoint_on_nat_socket(controller, std::nullopt);
    ASSERT_TRUE(client);
    LogLines log;
    auto [slot, result] = runtime::OneShot<BirthdayRoute>::make(executor());
    lan::TransactionId id;
    crypto::random_bytes(id);
    probe_there_task(executor(), host_ip, id, controller, *client, log.callable(), std::move(slot));
    EXPECT_EQ(log.next(), "birthday  no answer to the probes");
    auto got = block(result.receive());
    EXPECT_FALSE(got);
}

}  // namespace
}  // namespace bv::client
