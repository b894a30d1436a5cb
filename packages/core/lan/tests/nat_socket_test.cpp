#include <bv/lan/nat_socket.hpp>

#include "support/stun_peers.hpp"

#include <bv/runtime/timeout.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <sys/socket.h>

namespace bv::lan {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;


// What the QUIC side of a NatSocket was handed.
class Collected {
public:
    void add(base::ByteView d, const SocketAddress& from) {
        std::lock_guard lock(mutex_);
        items_.push_back({base::Bytes(d.begin(), d.end()), from});
        cv_.notify_all();
    }
    // Waits for n items; the limit only ends a failing test.
    std::vector<std::pair<base::Bytes, SocketAddress>> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 5s, [&] { return items_.size() >= n; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<base::Bytes, SocketAddress>> items_;
};

NatSocketPtr bound(const char* ip = "127.0.0.1") { return bound_nat_socket(ip); }

struct Sender {
    asio::io_context io;
    ip::udp::socket socket{io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
    void send(const SocketAddress& to, base::ByteView bytes) { socket.send_to(asio::buffer(bytes.data(), bytes.size()), to); }
};

base::Bytes bytes_of(StunHeader h) { return {h.begin(), h.end()}; }

TEST(NatSocketDemux, StunStaysOutOfQuicAndTheRestGoesThrough) {
    auto nat = bound();
    auto collected = std::make_shared<Collected>();
    nat->set_handler([collected](base::ByteView d, const SocketAddress& from, const SocketAddress&) { collected->add(d, from); });
    const SocketAddress to(ip::make_address("127.0.0.1"), nat->local_port());

    auto header = bytes_of(stun_header(0x0077, make_id(3)));
    auto short19 = header;
    short19.pop_back();
    auto first64 = header;
    first64[0] = 64;
    auto quic = base::from_hex("c30000000108").value();
    Sender peer;
    peer.send(to, header);  // any type with first byte 0 and the cookie: consumed
    peer.send(to, short19);
    peer.send(to, bytes_of(stun_header(stun_binding_indication, make_id(4))));
    peer.send(to, first64);
    peer.send(to, quic);
    auto got = collected->wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, short19);
    EXPECT_EQ(got[1].first, first64);
    EXPECT_EQ(got[2].first, quic);
    EXPECT_EQ(got[2].second, peer.socket.local_endpoint());
}

TEST(NatSocketDemux, SegmentsOfOneDatagramAreHandledOneByOne) {
    auto nat = bound();
    auto id = make_id(9);
    auto rx = nat->expect_probe(ip::make_address("10.0.0.1"), id);
    auto first = bytes_of(stun_header(0x0001, make_id(1)));
    auto second = bytes_of(stun_header(stun_binding_indication, id));
    base::Bytes both = first;
    base::append(both, second);
    EXPECT_TRUE(nat->consume_stun(both, 20, addr("10.0.0.1", 777)));
    auto got = rt().block_on(rx.receive());
    EXPECT_EQ(got, addr("10.0.0.1", 777));
}

TEST(NatSocketProbe, MatchesPeerIpOnAnyPortAndTheIdOnce) {
    auto nat = bound();
    const auto id = make_id(0x40);
    const auto peer = ip::make_address("198.51.100.9");
    auto rx = nat->expect_probe(peer, id);
    auto indication = bytes_of(stun_header(stun_binding_indication, id));
    auto other_id = bytes_of(stun_header(stun_binding_indication, make_id(0x41)));
    auto response_type = bytes_of(stun_header(stun_binding_success, id));

    EXPECT_TRUE(nat->consume_stun(indication, indication.size(), addr("198.51.100.10", 5000)));  // other IP
    EXPECT_TRUE(nat->consume_stun(other_id, other_id.size(), addr("198.51.100.9", 5000)));       // other id
    EXPECT_TRUE(nat->consume_stun(response_type, 20, addr("198.51.100.9", 5000)));              // not an indication
    // From the awaited IP written IPv4-mapped, on a port of its own.
    EXPECT_TRUE(nat->consume_stun(indication, indication.size(), addr("::ffff:198.51.100.9", 61000)));
    EXPECT_EQ(rt().block_on(rx.receive()), addr("198.51.100.9", 61000));

    // The waiter is gone: a second matching indication finds nothing, and a
    // new waiter does not see it after the fact.
    EXPECT_TRUE(nat->consume_stun(indication, indication.size(), addr("198.51.100.9", 61001)));
    auto again = nat->expect_probe(peer, id);
    nat->clear_probe();
    EXPECT_EQ(rt().block_on(again.receive()), std::nullopt);
}

TEST(NatSocketProbe, ALaterWaitReplacesTheEarlierOne) {
    auto nat = bound();
    auto first = nat->expect_probe(ip::make_address("::ffff:10.0.0.5"), make_id(1));
    auto second = nat->expect_probe(ip::make_address("10.0.0.6"), make_id(2));
    EXPECT_EQ(rt().block_on(first.receive()), std::nullopt);
    // A mapped peer address is stored as IPv4, so a plain source matches.
    auto third = nat->expect_probe(ip::make_address("::ffff:10.0.0.5"), make_id(3));
    auto ind = bytes_of(stun_header(stun_binding_indication, make_id(3)));
    nat->consume_stun(ind, ind.size(), addr("10.0.0.5", 4000));
    EXPECT_EQ(rt().block_on(second.receive()), std::nullopt);
    EXPECT_EQ(rt().block_on(third.receive()), addr("10.0.0.5", 4000));
}

// The id of the next datagram that reaches `socket`; the receive limit only
// ends a failing test.
std::optional<TransactionId> next_id(ip::udp::socket& socket) {
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<std::uint8_t, 64> buffer;
    boost::system::error_code ec;
    const auto n = socket.receive(asio::buffer(buffer), 0, ec);
    if (ec || n < stun_header_size || stun_type({buffer.data(), n}) != stun_binding_indication) return std::nullopt;
    return stun_transaction_id({buffer.data(), n});
}

// The indications are handed in as from the peer's socket, so each is
// handled before the next step; what is not answered shows by the order of
// what is, since a wrongly answered one would come back before the next
// answer.
TEST(NatSocketProbe, IndicationsFromAnAnsweredPeerAreSentBackUnderTheirId) {
    auto nat = bound();
    Sender peer;
    const auto send = [&](std::uint8_t id) {
        const auto indication = bytes_of(stun_header(stun_binding_indication, make_id(id)));
        EXPECT_TRUE(nat->consume_stun(indication, indication.size(), peer.socket.local_endpoint()));
    };
    std::vector<std::string> marks;
    std::mutex marks_mutex;
    const Timeline timeline = [&](const std::string& m) {
        std::lock_guard lock(marks_mutex);
        marks.push_back(m);
    };

    auto other = nat->answer_probes(ip::make_address("127.0.0.2"));
    send(1);  // another peer's guard: no answer
    {
        auto answering = nat->answer_probes(ip::make_address("::ffff:127.0.0.1"), timeline);
        send(2);
        EXPECT_EQ(next_id(peer.socket), make_id(2));
        send(3);
        EXPECT_EQ(next_id(peer.socket), make_id(3));
        // A probe wait takes its indication first.
        auto waited = nat->expect_probe(ip::make_address("127.0.0.1"), make_id(4));
        send(4);
        EXPECT_EQ(rt().block_on(waited.receive()), peer.socket.local_endpoint());
        send(5);
        EXPECT_EQ(next_id(peer.socket), make_id(5));
    }
    send(6);  // the guard is gone
    auto again = nat->answer_probes(ip::make_address("127.0.0.1"));
    send(7);
    EXPECT_EQ(next_id(peer.socket), make_id(7));
    std::lock_guard lock(marks_mutex);
    EXPECT_EQ(marks, std::vector<std::string>{"answered " + std::to_string(peer.socket.local_endpoint().port())});
}

TEST(StunRequest, GetsTheMappedAddressFromTheAnswer) {
    auto nat = bound();
    const auto seen = addr("203.0.113.50", 40000);
    ScriptedPeer server("127.0.0.1", ScriptedPeer::stun_server(seen));
    auto result = rt().block_on(stun_request(nat, server.address()));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, seen);
    EXPECT_EQ(nat->pending_transactions(), 0u);
    ASSERT_EQ(server.received(), 1);
    auto request = server.datagrams().front();
    ASSERT_EQ(request.size(), 20u);
    EXPECT_EQ(base::to_hex(base::ByteView(request).first(8)), "000100002112a442");
}

TEST(StunRequest, SilentServerCostsThreeSendsThenNamesTheServer) {
    auto nat = bound();
    ScriptedPeer server("127.0.0.1", ScriptedPeer::silent());
    auto result = rt().block_on(stun_request(nat, server.address()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, StunError::Kind::NoAnswer);
    EXPECT_EQ(result.error().display(),
              "no answer from the STUN server 127.0.0.1:" + std::to_string(server.address().port()));
    EXPECT_EQ(nat->pending_transactions(), 0u);
    auto sent = server.datagrams();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], sent[1]);  // the same id every time
    EXPECT_EQ(sent[1], sent[2]);
}

TEST(StunRequest, AnswersThatDoNotFitAreDropped) {
    struct Case {
        const char* name;
        std::function<base::Bytes(const TransactionId&)> answer;
    };
    const auto seen = addr("203.0.113.1", 1);
    const Case cases[] = {
        {"another transaction id",
         [&](const TransactionId&) {
             auto other = make_id(0xEE);
             return stun_message(stun_binding_success, other, {{0x0020, xor_mapped_value(seen, other)}});
         }},
        {"attribute beyond the message",
         [&](const TransactionId& id) {
             auto m = stun_message(stun_binding_success, id, {{0x0020, xor_mapped_value(seen, id)}});
             m[23] = 200;
             return m;
         }},
        {"an indication type", [&](const TransactionId& id) {
             return stun_message(stun_binding_indication, id, {{0x0020, xor_mapped_value(seen, id)}});
         }},
    };
    for (const auto& c : cases) {
        auto nat = bound();
        auto collected = std::make_shared<Collected>();
        nat->set_handler([collected](base::ByteView d, const SocketAddress& from, const SocketAddress&) { collected->add(d, from); });
        ScriptedPeer server("127.0.0.1", [&](base::ByteView request, const SocketAddress&) -> std::optional<base::Bytes> {
            return c.answer(stun_transaction_id(request));
        });
        auto result = rt().block_on(stun_request(nat, server.address()));
        EXPECT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(nat->pending_transactions(), 0u) << c.name;
        EXPECT_TRUE(collected->wait_for(0).empty()) << c.name << ": a STUN answer reached QUIC";
    }
}

TEST(NatSocketBinding, DualStackSendsIpv4AsMappedAndReachesBothFamilies) {
    auto nat = bind_nat_socket(rt().executor());
    ASSERT_TRUE(nat.has_value());
    EXPECT_TRUE((*nat)->socket().local_endpoint().address().is_v6());
    EXPECT_TRUE((*nat)->can_reach(addr("192.0.2.1", 1)));
    EXPECT_TRUE((*nat)->can_reach(addr("2001:db8::1", 1)));
    EXPECT_NE((*nat)->local_port(), 0);

    ScriptedPeer v4peer("127.0.0.1", ScriptedPeer::silent());
    auto ind = stun_header(stun_binding_indication, make_id(5));
    (*nat)->send_to(v4peer.address(), ind);
    for (int i = 0; i < 100 && v4peer.received() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(v4peer.received(), 1);
    EXPECT_EQ(v4peer.datagrams()[0], bytes_of(ind));
}

TEST(NatSocketBinding, Ipv4SocketRefusesIpv6Targets) {
    auto nat = bound("0.0.0.0");
    EXPECT_TRUE(nat->can_reach(addr("192.0.2.1", 1)));
    EXPECT_FALSE(nat->can_reach(addr("2001:db8::1", 1)));
    EXPECT_EQ(nat->debug_text(), "NatSocket { inner: 0.0.0.0:" + std::to_string(nat->local_port()) + " }");
}

TEST(NatSocketBinding, BindErrorsComeBackUnchanged) {
    auto first = bound();
    auto again = bind_nat_socket_at(rt().executor(), addr("127.0.0.1", first->local_port()));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::address_in_use);
}

// The port is taken while the socket is open and free again as soon as its
// close has completed, with nothing left to the socket's strand.
TEST(NatSocketBinding, ACloseHasFreedThePortWhenItCompletes) {
    auto nat = bound();
    const ip::udp::endpoint at(ip::make_address("127.0.0.1"), nat->local_port());
    asio::io_context io;
    ip::udp::socket probe(io, ip::udp::v4());
    boost::system::error_code ec;
    probe.bind(at, ec);
    EXPECT_EQ(ec, asio::error::address_in_use);
    rt().block_on(nat->close());
    probe.bind(at, ec);
    EXPECT_FALSE(ec) << ec.message();
    // A send after the close is dropped.
    nat->send_to(at, base::as_bytes(std::string_view("late")));
    EXPECT_EQ(probe.available(), 0u);
}

TEST(TcpListener, AnyIpv6AddressAlsoAcceptsIpv4) {
    auto listener = bind_tcp_listener(rt().executor(), ip::tcp::endpoint(ip::address_v6::any(), 0));
    ASSERT_TRUE(listener.has_value());
    const auto port = listener->local_endpoint().port();
    asio::io_context io;
    ip::tcp::socket client(io);
    boost::system::error_code ec;
    client.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace bv::lan
