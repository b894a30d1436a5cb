// STUN on the socket of a QUIC endpoint whose connection is busy: the
// answers of real STUN servers are taken out of a stream of QUIC datagrams,
// a silent server costs only its time limit, and the QUIC transfer goes on
// intact.

#include <bv/lan/nat_endpoint.hpp>

#include "support/stun_peers.hpp"

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>

namespace bv::lan {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace quic = session::quic;

template <typename T>
std::future<std::optional<T>> start(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return asio::co_spawn(rt().make_strand(), wrapped(std::move(task)), asio::use_future);
}
template <typename T>
T block(asio::awaitable<T> task) {
    return std::move(*start(std::move(task)).get());
}

crypto::TlsIdentity identity() {
    return *crypto::load_tls_identity(*crypto::generate_identity(), std::uint64_t(std::time(nullptr)));
}

std::uint8_t pattern(std::uint64_t i) { return std::uint8_t((i * 2654435761u) >> 13); }

// Sends the pattern in blocks until `stop` is set and at least `minimum`
// bytes went out, then ends the stream; the number of bytes sent.
asio::awaitable<std::uint64_t> send_until(quic::SendStream& stream, const std::atomic<bool>& stop,
                                          std::uint64_t minimum) {
    std::uint64_t sent = 0;
    base::Bytes block(1 << 16);
    while (!stop || sent < minimum) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern(sent + i);
        if (!co_await stream.write_all(block)) co_return sent;
        sent += block.size();
    }
    (void)stream.finish();
    co_return sent;
}

struct Received {
    std::uint64_t bytes = 0;
    std::uint64_t wrong = 0;  // bytes that differ from the pattern
    bool clean_end = false;
};

// Reads up to the end of the stream, checking every byte; `progress` counts
// the bytes so far.
asio::awaitable<Received> receive_all(quic::RecvStream& stream, std::atomic<std::uint64_t>& progress) {
    Received got;
    for (;;) {
        auto piece = co_await stream.read_some(1 << 20);
        if (!piece) co_return got;
        if (piece->empty()) break;
        for (auto b : *piece) got.wrong += b != pattern(got.bytes++);
        progress = got.bytes;
    }
    got.clean_end = true;
    co_return got;
}

TEST(StunWhileQuic, DiscoveryOnTheSocketOfABusyConnectionAndTheTransferStaysIntact) {
    std::string why;
    auto first = Coturn::start("127.0.0.1", why);
    if (!first) GTEST_SKIP() << why;
    auto second = Coturn::start("127.0.0.2", why);
    if (!second) GTEST_SKIP() << why;
    ScriptedPeer silent("127.0.0.3", ScriptedPeer::silent());

    auto verifier = crypto::new_device_cert_verifier();
    auto server_tls = crypto::server_tls_config(identity(), verifier);
    auto client_tls = crypto::client_tls_config(identity(), verifier);
    ASSERT_TRUE(server_tls && client_tls);
    auto host = bound_nat_socket();
    auto controller = bound_nat_socket();
    ASSERT_TRUE(host && controller);
    auto server = endpoint_on_nat_socket(host, *server_tls);
    auto client = endpoint_on_nat_socket(controller, std::nullopt, *client_tls);
    ASSERT_TRUE(server && client);

    const SocketAddress host_address = host->socket().local_endpoint();
    auto accepted = start(server->accept());
    auto connecting = client->connect(host_address);
    ASSERT_TRUE(connecting);
    auto at_client = block(connecting->established());
    ASSERT_TRUE(at_client) << at_client.error().display();
    auto at_server = std::move(*accepted.get());
    ASSERT_TRUE(at_server) << at_server.error().display();

    // The controller streams toward the host's socket for as long as the
    // STUN exchanges below take.
    auto outgoing = block(at_client->open_bi());
    ASSERT_TRUE(outgoing);
    std::atomic<bool> stop{false};
    constexpr std::uint64_t minimum = 8u << 20;
    auto sent = start(send_until(outgoing->send, stop, minimum));
    auto incoming = block(at_server->accept_bi());
    ASSERT_TRUE(incoming);
    std::atomic<std::uint64_t> progress{0};
    auto received = start(receive_all(incoming->recv, progress));

    // Each server on its own, from the host's socket.
    for (const auto* server_of : {&*first, &*second}) {
        auto mapped = block(stun_request(host, server_of->address()));
        ASSERT_TRUE(mapped) << mapped.error().text();
        EXPECT_EQ(*mapped, host_address);
    }

    // The discovery: the silent server first, then both real ones.
    const auto before = progress.load();
    const auto began = std::chrono::steady_clock::now();
    auto found = block(stun_discover(
        host, {socket_address_text(silent.address()), first->host_and_port(), second->host_and_port()}));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->mapped, host_address);
    EXPECT_FALSE(found->hard_nat);
    EXPECT_EQ(silent.received(), 3);
    // Three tries 500 ms apart are all the silent server may cost; the
    // bound leaves room for a loaded machine.
    EXPECT_LT(took, 15s);
    EXPECT_EQ(host->pending_transactions(), 0u);
    EXPECT_GT(progress.load(), before) << "the transfer stood still during the discovery";

    stop = true;
    const auto total = *sent.get();
    const auto got = *received.get();
    EXPECT_GE(total, minimum);
    EXPECT_TRUE(got.clean_end);
    EXPECT_EQ(got.bytes, total);
    EXPECT_EQ(got.wrong, 0u);
    EXPECT_FALSE(at_client->close_reason().has_value());
    EXPECT_FALSE(at_server->close_reason().has_value());

    server->shutdown(0);
    client->shutdown(0);
}

}  // namespace
}  // namespace bv::lan
