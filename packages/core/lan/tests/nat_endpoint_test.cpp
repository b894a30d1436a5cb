#include "support/nat_quic.hpp"
#include "support/stun_peers.hpp"

#include <gtest/gtest.h>

namespace bv::lan {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace ip = asio::ip;
namespace quic = session::quic;

TEST(EndpointOnNatSocket, QuicAndStunShareOnePort) {
    auto host = bind_nat_socket_at(rt().executor(), SocketAddress(ip::make_address("127.0.0.1"), 0));
    auto controller = bind_nat_socket(rt().executor());
    ASSERT_TRUE(host && controller);
    const SocketAddress host_address(ip::make_address("127.0.0.1"), (*host)->local_port());
    auto pair = connect_nat_pair(*host, *controller, host_address);
    ASSERT_TRUE(pair);

    // While the connection is up, the same sockets still answer STUN.
    ScriptedPeer stun("127.0.0.2", ScriptedPeer::stun_server());
    auto mapped = block(stun_request(*host, stun.address()));
    ASSERT_TRUE(mapped) << mapped.error().display();
    EXPECT_EQ(*mapped, host_address);
    const auto id = make_id(0x31);
    auto probe = (*host)->expect_probe(ip::make_address("127.0.0.1"), id);
    (*controller)->send_to(host_address, stun_header(stun_binding_indication, id));
    auto heard = block(probe.receive());
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->port(), (*controller)->local_port());

    auto stream = block(pair->at_client.open_bi());
    ASSERT_TRUE(stream);
    const base::Bytes hello = base::to_bytes("hello over a shared port");
    ASSERT_TRUE(block(stream->send.write_all(hello)));
    auto incoming = block(pair->at_server.accept_bi());
    ASSERT_TRUE(incoming);
    base::Bytes got(hello.size());
    ASSERT_TRUE(block(incoming->recv.read_exact(got)));
    EXPECT_EQ(got, hello);

    pair->server.shutdown(0);
    pair->client.shutdown(0);
}

}  // namespace
}  // namespace bv::lan
