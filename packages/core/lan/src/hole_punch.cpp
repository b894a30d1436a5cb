#include <bv/lan/hole_punch.hpp>

#include <bv/crypto/identity.hpp>
#include <bv/runtime/first_of.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/runtime/timeout.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace bv::lan {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

TransactionId random_id() {
    TransactionId id;
    crypto::random_bytes(id);
    return id;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> punch(NatSocketPtr socket, std::vector<SocketAddress> peers) {
    co_await punch_rounds(std::move(socket), std::move(peers), random_id());
}

asio::awaitable<void> punch_rounds(NatSocketPtr socket, std::vector<SocketAddress> peers, TransactionId id) {
    const auto indication = stun_header(stun_binding_indication, id);
    for (int burst = 0; burst < 5; ++burst) {
        if (burst > 0) co_await sleep_for(200ms);
        for (const auto& peer : peers) socket->send_to(peer, indication);
    }
}

asio::awaitable<void> probe_ports(NatSocketPtr socket, IpAddress peer, TransactionId id, ProbeHooks hooks) {
    const auto indication = stun_header(stun_binding_indication, id);
    for (int burst = 0; burst < 32; ++burst) {
        if (burst > 0) co_await sleep_for(125ms);
        if (hooks.stopped && hooks.stopped()) co_return;
        mark(hooks.timeline, [&] { return "spray " + std::to_string(burst); });
        std::array<std::uint16_t, 64> draws;
        crypto::random_bytes({reinterpret_cast<std::uint8_t*>(draws.data()), sizeof draws});
        for (auto r : draws) socket->send_to(SocketAddress(peer, probe_port(r)), indication);
    }
}

SocketResult<std::vector<udp::socket>> open_probe_sockets(runtime::Executor executor, std::size_t limit) {
    std::vector<udp::socket> sockets;
    limit = std::min(limit, max_probe_sockets);
    while (sockets.size() < limit) {
        udp::socket socket(executor);
        boost::system::error_code ec;
        socket.open(udp::v4(), ec);
        if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
        if (ec) {
            if (sockets.empty()) return std::unexpected(std::error_code(ec));
            break;
        }
        socket.non_blocking(true, ec);
        if (ec) return std::unexpected(std::error_code(ec));  // closes every socket opened so far
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

asio::awaitable<std::optional<ProbeHeard>> send_probes(udp::socket socket, SocketAddress peer, StunHeader indication) {
    const IpAddress peer_ip = canonical_address(peer.address());
    auto sending = [&]() -> asio::awaitable<void> {
        for (;;) {
            boost::system::error_code ignored;  // the next tick sends again
            socket.send_to(asio::buffer(indication), peer, 0, ignored);
            co_await sleep_for(200ms);
        }
    };
    auto listening = [&]() -> asio::awaitable<std::optional<TransactionId>> {
        std::array<std::uint8_t, 1500> buffer;
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::nullopt;
            base::ByteView datagram(buffer.data(), n);
            if (canonical_address(from.address()) == peer_ip && is_stun(datagram))
                co_return stun_transaction_id(datagram);
        }
    };
    std::optional<TransactionId> heard;
    try {
        auto result = co_await runtime::first_of(sending(), listening());
        if (result.index() == 1) heard = std::get<1>(result);
    } catch (const std::exception&) {
        // A failed timer retires this socket like a receive error.
    }
    if (!heard) co_return std::nullopt;
    co_return ProbeHeard{std::move(socket), *heard};
}

asio::awaitable<NatSocketPtr> race_probe_sockets(std::vector<udp::socket> sockets,
                                                 std::chrono::steady_clock::duration deadline, SocketAddress peer,
                                                 ProbeHooks hooks) {
    const auto& timeline = hooks.timeline;
    if (sockets.empty()) co_return nullptr;
    const auto indication = stun_header(stun_binding_indication, random_id());
    auto executor = sockets.front().get_executor();
    const std::size_t count = sockets.size();
    auto results = std::make_shared<runtime::BoundedQueue<std::optional<ProbeHeard>>>(executor, count);
    std::optional<ProbeHeard> winner;
    {
        runtime::TaskGroup group(executor);
        for (auto& socket : sockets) {
            group.spawn([](udp::socket s, SocketAddress to, StunHeader ind,
                           std::shared_ptr<runtime::BoundedQueue<std::optional<ProbeHeard>>> out) -> asio::awaitable<void> {
                out->try_send(co_await send_probes(std::move(s), to, ind));
            }(std::move(socket), peer, indication, results));
        }
        mark(timeline, [&] { return "race " + std::to_string(count) + " sockets"; });
        const auto end = std::chrono::steady_clock::now() + deadline;
        // Without a stop question one wait runs to the deadline.
        const std::chrono::steady_clock::duration tick = hooks.stopped ? 100ms : deadline;
        for (std::size_t ended = 0; ended < count && !winner;) {
            if (hooks.stopped && hooks.stopped()) break;
            auto left = end - std::chrono::steady_clock::now();
            if (left <= left.zero()) break;
            auto next = co_await runtime::with_timeout(std::min(left, tick), results->receive());
            if (!next) continue;  // a tick: the deadline and the stop again
            if (!*next) break;
            ++ended;
            if (**next) winner = std::move(**next);
        }
        // The losers' sockets close with their tasks.
        group.abort();
        co_await group.wait_empty();
    }
    if (!winner) {
        mark(timeline, "race none");
        co_return nullptr;
    }
    mark(timeline, [&] {
        boost::system::error_code ignored;
        return "race won " + std::to_string(winner->socket.local_endpoint(ignored).port());
    });
    auto nat = NatSocket::create(std::move(winner->socket));
    if (!nat) co_return nullptr;
    // Keeps answering so that the peer's awaited probe sees this socket's id.
    asio::co_spawn((*nat)->socket().get_executor(), punch_rounds(*nat, {peer}, winner->id), asio::detached);
    co_return *nat;
}

}  // namespace bv::lan
