/*
 * Runs stun_discover and resolve_ipv4 on loopback, with coturn processes as real servers and
 * ScriptedPeer objects where a test needs silence or a made-up mapping. The discovery tests bind
 * one NAT socket, block on the discovery and check the mapping it reports. With coturn that
 * mapping must equal the socket's own local endpoint, since nothing translates addresses on
 * loopback. Servers sit on different 127.0.0.x addresses because the discovery tells them apart by
 * IP. The order of the server list matters in these tests: it decides who is asked and whose
 * answer is reported.
 */
#include <bv/lan/nat_socket.hpp>

#include "support/stun_peers.hpp"

#include <gtest/gtest.h>

namespace bv::lan {
namespace {

using namespace testing;
namespace ip = boost::asio::ip;

NatSocketPtr loopback_socket() { return bound_nat_socket(); }

std::string text(const SocketAddress& a) { return socket_address_text(a); }

// A coturn on `ip`, or a skip with the reason.
#define START_COTURN(var, ip)                          \
    std::string why_##var;                             \
    auto var = Coturn::start(ip, why_##var);           \
    if (!var) GTEST_SKIP() << why_##var;

TEST(StunDiscover, OneRealServerGivesTheSocketsAddressAndNoHardNat) {
    START_COTURN(server, "127.0.0.1");
    auto nat = loopback_socket();
    auto found = rt().block_on(stun_discover(nat, {server->host_and_port()}));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->mapped, nat->socket().local_endpoint());
    // One answer leaves nothing to compare it with, so a single server must not yield a hard NAT.
    EXPECT_FALSE(found->hard_nat);
}

TEST(StunDiscover, TwoRealServersOnTwoIpsAgree) {
    START_COTURN(first, "127.0.0.1");
    START_COTURN(second, "127.0.0.2");
    auto nat = loopback_socket();
    auto found = rt().block_on(stun_discover(nat, {first->host_and_port(), second->host_and_port()}));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->mapped, nat->socket().local_endpoint());
    EXPECT_FALSE(found->hard_nat);
}

TEST(StunDiscover, SilentAndUnknownServersAreSkipped) {
    START_COTURN(server, "127.0.0.1");
    ScriptedPeer silent("127.0.0.3", ScriptedPeer::silent());
    auto nat = loopback_socket();
    // The two useless entries come first, so the discovery has to get past them to reach coturn.
    // Names under .invalid are reserved and do not resolve.
    auto found = rt().block_on(
        stun_discover(nat, {"no-such-host.invalid:3478", text(silent.address()), server->host_and_port()}));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->mapped, nat->socket().local_endpoint());
    // The silent server was really tried, with three requests, before the discovery moved on.
    EXPECT_EQ(silent.received(), 3);
}

TEST(StunDiscover, DifferentMappingsFromTwoIpsMeanHardNat) {
    START_COTURN(server, "127.0.0.1");
    ScriptedPeer other("127.0.0.2", ScriptedPeer::stun_server(SocketAddress(ip::make_address("203.0.113.9"), 6000)));
    ScriptedPeer unasked("127.0.0.3", ScriptedPeer::stun_server());
    auto nat = loopback_socket();
    auto found = rt().block_on(
        stun_discover(nat, {server->host_and_port(), text(other.address()), text(unasked.address())}));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    // On disagreement the first answer stays the reported mapping.
    EXPECT_EQ(found->mapped, nat->socket().local_endpoint());
    EXPECT_TRUE(found->hard_nat);
    EXPECT_EQ(unasked.received(), 0);  // two answers end the discovery
}

TEST(StunDiscover, ASecondServerOnTheSameIpIsNotAsked) {
    ScriptedPeer first("127.0.0.1", ScriptedPeer::stun_server(SocketAddress(ip::make_address("203.0.113.1"), 1)));
    // Same IP, other port, and a different mapping: were this peer asked, hard_nat would turn true
    // and received() would not be 0.
    ScriptedPeer same_ip("127.0.0.1", ScriptedPeer::stun_server(SocketAddress(ip::make_address("203.0.113.2"), 2)));
    auto nat = loopback_socket();
    auto found = rt().block_on(stun_discover(nat, {text(first.address()), text(same_ip.address())}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->mapped, SocketAddress(ip::make_address("203.0.113.1"), 1));
    EXPECT_FALSE(found->hard_nat);
    EXPECT_EQ(same_ip.received(), 0);
}

TEST(StunDiscover, FailuresNameTheLastServerAskedOrNoServer) {
    ScriptedPeer silent("127.0.0.1", ScriptedPeer::silent());
    auto nat = loopback_socket();
    auto none = rt().block_on(stun_discover(nat, {"no-such-host.invalid:3478"}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "no STUN server");
    // The name that cannot be resolved comes last here, yet the error must name the silent server,
    // because only a server that was sent a request counts as asked.
    auto quiet = rt().block_on(stun_discover(nat, {text(silent.address()), "no-such-host.invalid:19302"}));
    ASSERT_FALSE(quiet.has_value());
    EXPECT_EQ(quiet.error().display(), "no answer from the STUN server " + text(silent.address()));
}

TEST(ResolveIpv4, KeepsOnlyIpv4Results) {
    auto got = rt().block_on(resolve_ipv4("127.0.0.1:3478"));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), SocketAddress(ip::make_address("127.0.0.1"), 3478));
    // Both a failed lookup and an empty list are fine; only an IPv6 address among the results
    // breaks the rule.
    auto v6 = rt().block_on(resolve_ipv4("[::1]:3478"));
    EXPECT_TRUE(!v6.has_value() || v6->empty());
}

}  // namespace
}  // namespace bv::lan
