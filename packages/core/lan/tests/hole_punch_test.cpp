#include <bv/lan/hole_punch.hpp>

#include "support/netns.hpp"
#include "support/stun_peers.hpp"

#include <bv/runtime/timeout.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <future>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bv::lan {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;

IpAddress ipa(const char* text) { return ip::make_address(text); }

TEST(ProbePort, StaysBetween1024And65535) {
    EXPECT_EQ(probe_port(0), 1024);
    EXPECT_EQ(probe_port(64511), 65535);
    EXPECT_EQ(probe_port(64512), 1024);
    EXPECT_EQ(probe_port(65535), 2047);
}

NatSocketPtr loopback() { return bound_nat_socket(); }

// Every UDP datagram this namespace receives, seen through a raw socket
// (root only), as (destination port, payload) for those from `source_port`.
class UdpTap {
public:
    UdpTap() : fd_(::socket(AF_INET, SOCK_RAW, IPPROTO_UDP)) {
        if (fd_ < 0) return;
        int size = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        timeval tv{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpTap() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    // Reads until `quiet` passes without a datagram from `source_port`.
    std::vector<std::pair<std::uint16_t, base::Bytes>> collect(std::uint16_t source_port, int quiet_reads) {
        std::vector<std::pair<std::uint16_t, base::Bytes>> out;
        std::array<std::uint8_t, 2048> packet;
        for (int idle = 0; idle < quiet_reads;) {
            auto n = ::recv(fd_, packet.data(), packet.size(), 0);
            if (n <= 0) {
                ++idle;
                continue;
            }
            std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
            if (std::size_t(n) < ihl + 8) continue;
            base::ByteView udp(packet.data() + ihl, std::size_t(n) - ihl);
            if (base::get_be<std::uint16_t>(udp) != source_port) continue;
            idle = 0;
            out.emplace_back(base::get_be<std::uint16_t>(udp.subspan(2)), base::Bytes(udp.begin() + 8, udp.end()));
        }
        return out;
    }

private:
    int fd_;
};

// One spray toward 127.0.0.1 with `stop_after` bursts at most (32 when
// larger): what left the socket and the marks it made.
struct Spray {
    std::vector<std::pair<std::uint16_t, base::Bytes>> seen;
    std::vector<std::string> marks;
    TransactionId id;
};
std::optional<Spray> spray_in_namespace(std::size_t stop_after) {
    // The bursts go to random ports, so they stay in a namespace of their
    // own: on the shared loopback any other test's socket could hear one.
    auto ns = NetNamespace::create(unique_netns_prefix() + "probe");
    EXPECT_TRUE(ns.has_value()) << ns.error();
    if (!ns) return std::nullopt;
    auto inside = NamespaceThread::enter(*ns);
    EXPECT_TRUE(inside.has_value()) << inside.error();
    if (!inside) return std::nullopt;
    // Sockets belong to the namespace of the thread that opens them.
    auto [tap, nat] = (*inside)->run([] { return std::pair(std::make_unique<UdpTap>(), loopback()); });
    EXPECT_TRUE(tap->open());
    Spray out;
    out.id = make_id(0x90);
    std::mutex mutex;
    ProbeHooks hooks{[&](const std::string& mark) {
                         std::lock_guard lock(mutex);
                         out.marks.push_back(mark);
                     },
                     [&] {
                         std::lock_guard lock(mutex);
                         return out.marks.size() >= stop_after;
                     }};
    auto probing = std::async(std::launch::async, [&] {
        rt().block_on(probe_ports(nat, ipa("127.0.0.1"), out.id, std::move(hooks)));
    });
    out.seen = tap->collect(nat->local_port(), 30);
    probing.get();
    return out;
}

TEST(ProbePorts, ThirtyTwoBurstsOfSixtyFourToPortsFrom1024) {
    if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
    auto spray = spray_in_namespace(100);
    ASSERT_TRUE(spray);
    ASSERT_EQ(spray->seen.size(), 2048u);
    const auto indication = stun_header(stun_binding_indication, spray->id);
    std::set<std::uint16_t> ports;
    for (const auto& [port, payload] : spray->seen) {
        EXPECT_GE(port, 1024);
        EXPECT_EQ(payload, base::Bytes(indication.begin(), indication.end()));
        ports.insert(port);
    }
    EXPECT_GT(ports.size(), 1000u);  // drawn afresh for each indication
    ASSERT_EQ(spray->marks.size(), 32u);
    EXPECT_EQ(spray->marks.front(), "spray 0");
    EXPECT_EQ(spray->marks.back(), "spray 31");
}

TEST(ProbePorts, AStoppedSprayEndsBeforeItsNextBurst) {
    if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
    auto spray = spray_in_namespace(3);
    ASSERT_TRUE(spray);
    EXPECT_EQ(spray->seen.size(), 3u * 64u);
    EXPECT_EQ(spray->marks, (std::vector<std::string>{"spray 0", "spray 1", "spray 2"}));
}

SocketAddress where(const NatSocketPtr& s) { return addr("127.0.0.1", s->local_port()); }

TEST(Punch, FiveBurstsOfOneIndicationToEveryPeer) {
    auto nat = loopback();
    ScriptedPeer a("127.0.0.1", ScriptedPeer::silent());
    ScriptedPeer b("127.0.0.2", ScriptedPeer::silent());
    rt().block_on(punch(nat, {a.address(), b.address()}));
    for (int i = 0; i < 100 && (a.received() < 5 || b.received() < 5); ++i) std::this_thread::sleep_for(10ms);
    for (const auto* peer : {&a, &b}) {
        auto got = peer->datagrams();
        ASSERT_EQ(got.size(), 5u);
        for (const auto& d : got) {
            ASSERT_EQ(d.size(), 20u);
            EXPECT_EQ(stun_type(d), stun_binding_indication);
            EXPECT_EQ(stun_transaction_id(d), stun_transaction_id(a.datagrams().front()));
        }
    }
}

TEST(Punch, OpensThePathBetweenTwoNatSockets) {
    auto host = loopback();
    auto controller = loopback();
    const auto id = make_id(0x55);
    auto heard = host->expect_probe(ipa("127.0.0.1"), id);
    asio::co_spawn(rt().executor(), punch_rounds(controller, {where(host)}, id), asio::detached);
    auto from = rt().block_on(runtime::with_timeout(5s, heard.receive()));
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(*from, std::optional<SocketAddress>(where(controller)));
}

TEST(OpenProbeSockets, UpTo256OnTheIpv4AnyAddress) {
    auto sockets = open_probe_sockets(rt().executor());
    ASSERT_TRUE(sockets.has_value());
    ASSERT_EQ(sockets->size(), 256u);
    std::set<std::uint16_t> ports;
    for (auto& s : *sockets) {
        EXPECT_EQ(s.local_endpoint().address(), ip::address_v4::any());
        ports.insert(s.local_endpoint().port());
    }
    EXPECT_EQ(ports.size(), 256u);
}

TEST(RaceProbeSockets, TheSocketThatHearsThePeerWinsAndAnswersWithItsId) {
    auto easy = loopback();
    auto sockets = open_probe_sockets(rt().executor(), 8);
    ASSERT_TRUE(sockets.has_value());
    const auto winner_port = (*sockets)[3].local_endpoint().port();
    const auto id = make_id(0x77);
    auto answered = easy->expect_probe(ipa("127.0.0.1"), id);
    auto race = std::async(std::launch::async, [&] {
        return rt().block_on(race_probe_sockets(std::move(*sockets), 5s, where(easy)));
    });
    // The easy side's indication reaches one of the hard side's ports.
    auto indication = stun_header(stun_binding_indication, id);
    for (int i = 0; i < 50 && race.wait_for(20ms) != std::future_status::ready; ++i)
        easy->send_to(addr("127.0.0.1", winner_port), indication);
    auto won = race.get();
    ASSERT_TRUE(won);
    EXPECT_EQ(won->local_port(), winner_port);
    auto from = rt().block_on(runtime::with_timeout(5s, answered.receive()));
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(*from, std::optional<SocketAddress>(addr("127.0.0.1", winner_port)));
}

TEST(RaceProbeSockets, NoneWhenEveryTaskFailsOrNothingIsHeard) {
    std::vector<ip::udp::socket> broken;
    for (int i = 0; i < 3; ++i) broken.emplace_back(rt().executor());  // never opened: receiving fails at once
    EXPECT_EQ(rt().block_on(race_probe_sockets(std::move(broken), 60s, addr("127.0.0.1", 9))), nullptr);

    ScriptedPeer quiet("127.0.0.1", ScriptedPeer::silent());
    auto sockets = open_probe_sockets(rt().executor(), 4);
    ASSERT_TRUE(sockets.has_value());
    EXPECT_EQ(rt().block_on(race_probe_sockets(std::move(*sockets), 300ms, quiet.address())), nullptr);
    EXPECT_GE(quiet.received(), 4);  // every socket probed at once
}

// Asked to stop, a race without a winner ends long before its deadline (a
// race that ignored the question would hold this test for an hour).
TEST(RaceProbeSockets, EndsWithoutAWinnerWhenAskedToStop) {
    ScriptedPeer quiet("127.0.0.1", ScriptedPeer::silent());
    auto sockets = open_probe_sockets(rt().executor(), 4);
    ASSERT_TRUE(sockets.has_value());
    std::mutex mutex;
    std::vector<std::string> marks;
    std::atomic<int> asked{0};
    ProbeHooks hooks{[&](const std::string& mark) {
                         std::lock_guard lock(mutex);
                         marks.push_back(mark);
                     },
                     [&] { return ++asked > 3; }};
    EXPECT_EQ(rt().block_on(race_probe_sockets(std::move(*sockets), 1h, quiet.address(), std::move(hooks))), nullptr);
    EXPECT_EQ(marks, (std::vector<std::string>{"race 4 sockets", "race none"}));
}

}  // namespace
}  // namespace bv::lan
