#include <bv/lan/nat_endpoint.hpp>

#include "support/stun_peers.hpp"

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <future>

namespace bv::lan {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace ip = asio::ip;
namespace quic = session::quic;

// Through optional: the future needs a default-constructible value.
template <typename T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
template <typename T>
std::future<std::optional<T>> start(asio::awaitable<T> task) {
    return asio::co_spawn(rt().make_strand(), wrapped(std::move(task)), asio::use_future);
}
template <typename T>
T block(asio::awaitable<T> task) {
    return std::move(*start(std::move(task)).get());
}

crypto::TlsIdentity identity() {
    return *crypto::load_tls_identity(*crypto::generate_identity(), std::uint64_t(std::time(nullptr)));
}

TEST(EndpointOnNatSocket, QuicAndStunShareOnePort) {
    auto verifier = crypto::new_device_cert_verifier();
    auto server_tls = crypto::server_tls_config(identity(), verifier);
    auto client_tls = crypto::client_tls_config(identity(), verifier);
    ASSERT_TRUE(server_tls && client_tls);
    auto host = bind_nat_socket_at(rt().executor(), SocketAddress(ip::make_address("127.0.0.1"), 0));
    auto controller = bind_nat_socket(rt().executor());
    ASSERT_TRUE(host && controller);
    auto server = endpoint_on_nat_socket(*host, *server_tls);
    auto client = endpoint_on_nat_socket(*controller, std::nullopt, *client_tls);
    ASSERT_TRUE(server && client);

    const SocketAddress host_address(ip::make_address("127.0.0.1"), (*host)->local_port());
    auto accepted = start(server->accept());
    auto connecting = client->connect(host_address);
    ASSERT_TRUE(connecting);
    auto at_client = block(connecting->established());
    ASSERT_TRUE(at_client) << at_client.error().display();
    auto at_server = std::move(*accepted.get());
    ASSERT_TRUE(at_server) << at_server.error().display();

    // While the connection is up, the same sockets still answer STUN.
    ScriptedPeer stun("127.0.0.2", ScriptedPeer::stun_server());
    auto mapped = block(stun_request(*host, stun.address()));
    ASSERT_TRUE(mapped) << mapped.error().text();
    EXPECT_EQ(*mapped, host_address);
    const auto id = make_id(0x31);
    auto probe = (*host)->expect_probe(ip::make_address("127.0.0.1"), id);
    (*controller)->send_to(host_address, stun_header(stun_binding_indication, id));
    auto heard = block(probe.receive());
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->port(), (*controller)->local_port());

    auto stream = block(at_client->open_bi());
    ASSERT_TRUE(stream);
    const base::Bytes hello = base::to_bytes("hello over a shared port");
    ASSERT_TRUE(block(stream->send.write_all(hello)));
    auto incoming = block(at_server->accept_bi());
    ASSERT_TRUE(incoming);
    base::Bytes got(hello.size());
    ASSERT_TRUE(block(incoming->recv.read_exact(got)));
    EXPECT_EQ(got, hello);

    server->shutdown(0);
    client->shutdown(0);
}

}  // namespace
}  // namespace bv::lan
