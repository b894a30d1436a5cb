// STUN on the socket of a QUIC endpoint whose connection is busy: the
// answers of real STUN servers are taken out of a stream of QUIC datagrams,
// a silent server costs only its time limit, and the QUIC transfer goes on
// intact.

#include "support/nat_quic.hpp"
#include "support/stun_peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace bv::lan {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace quic = session::quic;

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

    auto host = bound_nat_socket();
    auto controller = bound_nat_socket();
    ASSERT_TRUE(host && controller);
    const SocketAddress host_address = host->socket().local_endpoint();
    auto pair = connect_nat_pair(host, controller, host_address);
    ASSERT_TRUE(pair);
    auto& at_client = pair->at_client;
    auto& at_server = pair->at_server;

    // The controller streams toward the host's socket for as long as the
    // STUN exchanges below take.
    auto outgoing = block(at_client.open_bi());
    ASSERT_TRUE(outgoing);
    std::atomic<bool> stop{false};
    constexpr std::uint64_t minimum = 8u << 20;
    auto sent = start(send_until(outgoing->send, stop, minimum));
    auto incoming = block(at_server.accept_bi());
    ASSERT_TRUE(incoming);
    std::atomic<std::uint64_t> progress{0};
    auto received = start(receive_all(incoming->recv, progress));

    // Each server on its own, from the host's socket.
    for (const auto* server_of : {&*first, &*second}) {
        auto mapped = block(stun_request(host, server_of->address()));
        ASSERT_TRUE(mapped) << mapped.error().display();
        EXPECT_EQ(*mapped, host_address);
    }

    // The discovery: the silent server first, then both real ones.
    const auto before = progress.load();
    const auto began = std::chrono::steady_clock::now();
    auto found = block(stun_discover(
        host, {socket_address_text(silent.address()), first->host_and_port(), second->host_and_port()}));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(found) << found.error().display();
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
    EXPECT_FALSE(at_client.close_reason().has_value());
    EXPECT_FALSE(at_server.close_reason().has_value());

    pair->server.shutdown(0);
    pair->client.shutdown(0);
}

}  // namespace
}  // namespace bv::lan
