/*
 * Runs EpollSocket over loopback TCP connections: adopt_server() hands the server end to the
 * socket under test and keeps the client end as a plain peer that sends, drains or closes. Waits
 * are coroutines run under a time limit, so a result has two layers: an empty one means the limit
 * passed, and a value holds the error code, which is false on success. Helper threads act on the
 * peer while the test thread is inside block_on.
 */
#include "support/tcp_loopback.hpp"

#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/epoll_socket.hpp>

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

namespace bv::session {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;

struct Adopted {
    std::shared_ptr<EpollSocket> socket;
    Socket peer;
};

Adopted adopt_server(runtime::Runtime& rt) {
    auto pair = connect_loopback(rt);
    auto adopted = EpollSocket::adopt(pair.server.socket);
    EXPECT_TRUE(adopted);
    // Adopting takes the descriptor away from the original socket, so only one owner will close
    // it.
    EXPECT_FALSE(pair.server.socket.is_open());
    return {std::move(*adopted), std::move(pair.client.socket)};
}

void send_byte(Socket& socket) {
    const char byte = 'x';
    // With MSG_NOSIGNAL a closed connection makes send fail with an error instead of raising
    // SIGPIPE and ending the test program.
    ASSERT_EQ(::send(socket.native_handle(), &byte, 1, MSG_NOSIGNAL), 1);
}

awaitable<boost::system::error_code> wait_readable(EpollSocket& socket) { co_return co_await socket.wait_readable(); }

TEST(EpollSocket, WaitsEndWhenBytesArriveBeforeOrDuringTheWait) {
    runtime::Runtime rt;
    auto [socket, peer] = adopt_server(rt);
    // Already there when the wait starts: the armed set reports it at once.
    send_byte(peer);
    // Gives the byte time to arrive, so that the wait starts with data already there.
    std::this_thread::sleep_for(10ms);
    auto ready = rt.block_on(runtime::with_timeout(2s, wait_readable(*socket)));
    ASSERT_TRUE(ready);
    EXPECT_FALSE(*ready);
    char byte;
    // Takes the byte out again; otherwise the first wait of the loop below would end at once.
    ASSERT_EQ(::recv(socket->native_handle(), &byte, 1, 0), 1);

    // Arriving during the wait, on every round (each wait arms the set anew).
    for (int round = 0; round < 20; ++round) {
        std::thread writer([&peer] {
            std::this_thread::sleep_for(2ms);
            send_byte(peer);
        });
        auto result = rt.block_on(runtime::with_timeout(2s, wait_readable(*socket)));
        // Joined before the assertion, because a failed ASSERT returns from the test and
        // destroying a running thread ends the program.
        writer.join();
        ASSERT_TRUE(result) << "round " << round;
        EXPECT_FALSE(*result);
        ASSERT_EQ(::recv(socket->native_handle(), &byte, 1, 0), 1);
    }
}

// A small message (an acknowledgement, a credit) leaves with its write, not
// once the peer has acknowledged what went before, whoever made the socket.
TEST(EpollSocket, AdoptedSocketSendsSmallWritesWithoutWaitingForMore) {
    runtime::Runtime rt;
    auto pair = connect_loopback(rt);
    // Switched off explicitly, so a nonzero option read back below can only come from adopt().
    pair.server.socket.set_option(boost::asio::ip::tcp::no_delay(false));
    auto socket = EpollSocket::adopt(pair.server.socket).value();
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0);
}

TEST(EpollSocket, WaitWithNothingToReadIsCancelledByItsTimeLimit) {
    runtime::Runtime rt;
    auto [socket, peer] = adopt_server(rt);
    EXPECT_FALSE(rt.block_on(runtime::with_timeout(50ms, wait_readable(*socket))));
    // The set is usable after the cancelled wait.
    send_byte(peer);
    auto ready = rt.block_on(runtime::with_timeout(2s, wait_readable(*socket)));
    ASSERT_TRUE(ready);
    EXPECT_FALSE(*ready);
}

TEST(EpollSocket, HangUpEndsTheWaitAndTheReadSeesTheEnd) {
    runtime::Runtime rt;
    auto [socket, peer] = adopt_server(rt);
    peer.close();
    // Checks only that the wait ended within the limit; the end of the stream itself is seen by
    // the recv below, which returns 0.
    EXPECT_TRUE(rt.block_on(runtime::with_timeout(2s, wait_readable(*socket))));
    char byte;
    EXPECT_EQ(::recv(socket->native_handle(), &byte, 1, 0), 0);
}

TEST(EpollSocket, WaitWritableEndsOnceThePeerDrainsAFullSocket) {
    runtime::Runtime rt;
    auto [socket, peer] = adopt_server(rt);
    // Sending without blocking until it fails fills the buffers on both ends, so the wait below
    // starts on a socket that is not writable.
    const std::vector<char> chunk(65536, 'y');
    std::size_t queued = 0;
    while (::send(socket->native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) queued += 1;
    ASSERT_GT(queued, 0u);
    std::thread reader([&peer] {
        std::this_thread::sleep_for(20ms);
        std::vector<char> sink(1 << 20);
        // Keeps draining for a while, since one read may free too little room for the socket to
        // count as writable.
        const auto until = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < until)
            (void)::recv(peer.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    });
    auto wait = [&]() -> awaitable<boost::system::error_code> { co_return co_await socket->wait_writable(); };
    auto result = rt.block_on(runtime::with_timeout(5s, wait()));
    reader.join();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

TEST(EpollSocket, PollReadableWaitsAtMostItsLimit) {
    runtime::Runtime rt;
    auto [socket, peer] = adopt_server(rt);
    EXPECT_FALSE(socket->poll_readable(1000us));
    send_byte(peer);
    EXPECT_TRUE(socket->poll_readable(1s));
}

TEST(EpollSocket, DroppingItClosesTheConnectionAndShutdownSendsTheEnd) {
    runtime::Runtime rt;
    {
        auto [socket, peer] = adopt_server(rt);
        socket->shutdown_send();
        char byte;
        EXPECT_EQ(::recv(peer.native_handle(), &byte, 1, 0), 0);
        // Reading still works after the sending side is shut.
        send_byte(peer);
        // The peer sees end of stream while its own bytes still come through: only one direction
        // was closed.
        EXPECT_TRUE(socket->poll_readable(1s));
    }
    auto [socket, peer] = adopt_server(rt);
    // Drops the only reference the test holds, and the peer must then read end of stream.
    socket.reset();
    char byte;
    EXPECT_EQ(::recv(peer.native_handle(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace bv::session
