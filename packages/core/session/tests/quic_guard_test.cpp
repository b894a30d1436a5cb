// The QUIC endpoint against handshakes that never complete: the transport
// parameters it offers, its bounds on half-open handshakes per address and
// in total, and Retry under load. Stalled peers are plain UDP sockets on
// loopback addresses of their own that replay a client's first Initial and
// never answer.

#include "support/quic_test_support.hpp"

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace bv::session::quic {
namespace {

using namespace testing;
namespace ip = boost::asio::ip;

ip::address loopback_host(unsigned third, unsigned last) {
    return ip::make_address_v4("127.0." + std::to_string(third) + "." + std::to_string(last));
}

// A peer that sends one datagram and reads the answers, never answering.
class StalledPeer {
public:
    explicit StalledPeer(const ip::address& from) : socket_(io_, Udp::endpoint(from, 0)) {
        timeval limit{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void send(const base::Bytes& datagram, const Udp::endpoint& to) {
        socket_.send_to(boost::asio::buffer(datagram), to);
    }
    // The next datagram received, or nothing within 5 s.
    std::optional<base::Bytes> receive() {
        base::Bytes buffer(2048);
        Udp::endpoint from;
        boost::system::error_code ec;
        const auto n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
        if (ec) return std::nullopt;
        buffer.resize(n);
        return buffer;
    }

private:
    boost::asio::io_context io_;
    Udp::socket socket_;
};

// A packet type from the long header of QUIC v1; nothing for a short one.
std::optional<int> long_header_type(const base::Bytes& packet) {
    if (packet.empty() || !(packet[0] & 0x80)) return std::nullopt;
    return (packet[0] >> 4) & 0x03;
}
constexpr int retry_type = 0x03;

class QuicGuard : public ::testing::Test {
public:
    void start_server(HandshakeLimits limits) {
        auto verifier = crypto::new_device_cert_verifier();
        server_socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
        EndpointConfig config{must(crypto::server_tls_config(agent, verifier)), std::nullopt, {}, sent.hook()};
        config.hand_out_on_arrival = true;
        config.handshakes = limits;
        server = must(Endpoint::create(server_socket, std::move(config)));
        // Whatever arrives is taken and held, as the agent does.
        held_task = start_task(rt, hold_incoming(*server));
    }

    void TearDown() override {
        connecting.clear();
        if (server) server->shutdown(0);
        for (auto& c : clients) c.endpoint.shutdown(0);
        if (held_task.valid()) held_task.get();
        held.clear();
        // Closing connections hold their endpoint until their last timer.
        EXPECT_TRUE(eventually([&] {
            return (!server || server->connection_count() == 0) &&
                   std::all_of(clients.begin(), clients.end(),
                               [](const Client& c) { return c.endpoint.connection_count() == 0; });
        }));
        EXPECT_EQ(sent.below_64.load(), 0u);
    }

    boost::asio::awaitable<void> hold_incoming(Endpoint endpoint) {
        for (;;) {
            auto next = co_await endpoint.accept_incoming();
            if (!next) co_return;
            std::lock_guard lock(held_mutex);
            held.push_back(std::move(*next));
        }
    }

    Udp::endpoint server_address() const { return loopback_v4(server_socket->local_endpoint().port()); }

    struct Client {
        std::shared_ptr<PlainUdpSocket> socket;
        Endpoint endpoint;
    };
    Client& new_client(const ip::address& from, std::function<void(base::ByteView)> on_send = {}) {
        auto socket = must(PlainUdpSocket::bind(rt.executor(), Udp::endpoint(from, 0)));
        auto verifier = crypto::new_device_cert_verifier();
        EndpointConfig config{std::nullopt, must(crypto::client_tls_config(controller, verifier)), {},
                              std::move(on_send)};
        clients.push_back(Client{socket, must(Endpoint::create(socket, std::move(config)))});
        return clients.back();
    }

    // A client's first Initial of a new connection, to be replayed from
    // elsewhere; the client itself sends it to a socket nobody reads.
    base::Bytes first_initial() {
        if (!capture) {
            auto captured = std::make_shared<std::vector<base::Bytes>>();
            capture.emplace(Capture{captured, &new_client(loopback_host(9, 9), [captured](base::ByteView d) {
                                        captured->emplace_back(d.begin(), d.end());
                                    })});
            sink.emplace(sink_io, Udp::endpoint(loopback_host(9, 8), 0));
        }
        connecting.push_back(must(capture->client->endpoint.connect(sink->local_endpoint())));
        return capture->captured->back();
    }

    // Sends one Initial from `peer`; true when the server answered.
    bool answered(StalledPeer& peer) {
        peer.send(first_initial(), server_address());
        return peer.receive().has_value();
    }

    Connection connect_from(const ip::address& from) {
        auto& client = new_client(from);
        auto connecting_now = must(client.endpoint.connect(server_address()));
        return must(start_task(rt, connecting_now.established()).get());
    }

    runtime::Runtime rt;
    crypto::TlsIdentity agent = make_identity();
    crypto::TlsIdentity controller = make_identity();
    std::shared_ptr<PlainUdpSocket> server_socket;
    SendCounter sent;
    std::optional<Endpoint> server;
    std::future<void> held_task;
    std::mutex held_mutex;
    std::vector<Incoming> held;
    std::deque<Client> clients;
    struct Capture {
        std::shared_ptr<std::vector<base::Bytes>> captured;
        Client* client;
    };
    std::optional<Capture> capture;
    boost::asio::io_context sink_io;
    std::optional<Udp::socket> sink;
    std::vector<Connecting> connecting;
};

TEST_F(QuicGuard, NeitherSideOffersToGreaseTheFixedBit) {
    start_server({});
    auto at_client = connect_from(loopback_host(1, 1));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(held_mutex);
        return !held.empty();
    }));
    auto at_server = [&] {
        std::lock_guard lock(held_mutex);
        return start_task(rt, held.front().established()).get();
    }();
    ASSERT_TRUE(at_server);

    const struct {
        const char* side;
        base::Bytes params;
        ngtcp2_transport_params_type type;
    } cases[] = {
        {"the server's", at_client.peer_transport_params(), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS},
        {"the client's", at_server->peer_transport_params(), NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        ngtcp2_transport_params decoded{};
        ASSERT_FALSE(c.params.empty());
        ASSERT_EQ(ngtcp2_decode_transport_params(&decoded, c.type, c.params.data(), c.params.size()), 0);
        EXPECT_EQ(decoded.grease_quic_bit, 0);
    }
}

TEST_F(QuicGuard, OneAddressGetsOnlyItsShareOfHalfOpenHandshakes) {
    HandshakeLimits limits;
    limits.retry_from = 1000;  // this test is about the share alone
    start_server(limits);
    StalledPeer flooder(loopback_host(2, 1));
    for (std::size_t i = 0; i < limits.per_address; ++i) EXPECT_TRUE(answered(flooder)) << i;
    // Beyond its share it is not answered at all: no state, no signature.
    flooder.send(first_initial(), server_address());
    // Another address is served all the same.
    StalledPeer other(loopback_host(2, 2));
    EXPECT_TRUE(answered(other));
    auto session = connect_from(loopback_host(2, 3));
    (void)session;
    // The one beyond the share was dropped before the others were answered.
    EXPECT_EQ(server->connection_count(), limits.per_address + 2);
}

TEST_F(QuicGuard, UnderLoadANewPeerIsAskedToRetryAndARealClientGetsThrough) {
    HandshakeLimits limits;
    limits.retry_from = 4;
    start_server(limits);
    std::vector<std::unique_ptr<StalledPeer>> stalled;
    for (unsigned i = 0; i < limits.retry_from; ++i) {
        stalled.push_back(std::make_unique<StalledPeer>(loopback_host(3, i + 1)));
        EXPECT_TRUE(answered(*stalled.back()));
    }
    const auto before = server->connection_count();

    StalledPeer newcomer(loopback_host(3, 100));
    newcomer.send(first_initial(), server_address());
    auto answer = newcomer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(long_header_type(*answer), retry_type);
    // A Retry keeps no state.
    EXPECT_EQ(server->connection_count(), before);

    // A real client answers the Retry with its token and is served.
    auto session = connect_from(loopback_host(3, 101));
    EXPECT_GT(server->connection_count(), before);
}

// A long-header datagram of a version nobody speaks, with its own ids.
base::Bytes unknown_version_datagram(std::size_t size, std::uint8_t id) {
    base::Bytes d{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8};
    d.insert(d.end(), 8, id);  // destination id
    d.push_back(8);
    d.insert(d.end(), 8, std::uint8_t(id + 1));  // source id
    d.resize(size, 0);
    return d;
}

TEST_F(QuicGuard, AnUnknownVersionIsAnsweredWithTheVersionsSpokenOnlyAtFullSize) {
    start_server({});
    StalledPeer peer(loopback_host(5, 1));
    // Datagrams are taken in order: the first answer tells whether the small
    // one got any, the next that the large one got exactly one.
    peer.send(unknown_version_datagram(300, 0x10), server_address());
    peer.send(unknown_version_datagram(1200, 0x20), server_address());
    peer.send(unknown_version_datagram(1250, 0x30), server_address());
    for (std::uint8_t id : {0x20, 0x30}) {
        SCOPED_TRACE(int(id));
        auto answer = peer.receive();
        ASSERT_TRUE(answer);
        ngtcp2_pkt_hd hd;
        const auto header = ngtcp2_pkt_decode_hd_long(&hd, answer->data(), answer->size());
        ASSERT_GT(header, 0);
        EXPECT_EQ(hd.type, NGTCP2_PKT_VERSION_NEGOTIATION);
        // The client's ids swapped back.
        EXPECT_EQ(base::Bytes(hd.dcid.data, hd.dcid.data + hd.dcid.datalen), base::Bytes(8, std::uint8_t(id + 1)));
        EXPECT_EQ(base::Bytes(hd.scid.data, hd.scid.data + hd.scid.datalen), base::Bytes(8, id));
        // The one version spoken: 1.
        EXPECT_EQ(base::Bytes(answer->begin() + header, answer->end()), (base::Bytes{0x00, 0x00, 0x00, 0x01}));
    }
    EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(QuicGuard, WithEveryHalfOpenPlaceTakenTheOldestMakesRoomForANewcomer) {
    HandshakeLimits limits;
    limits.total = 8;
    limits.retry_from = 1000;  // the bound alone
    start_server(limits);
    std::vector<std::unique_ptr<StalledPeer>> stalled;
    for (unsigned i = 0; i < limits.total; ++i) {
        stalled.push_back(std::make_unique<StalledPeer>(loopback_host(4, i + 1)));
        EXPECT_TRUE(answered(*stalled.back()));
    }
    // Without a place made for it the newcomer would wait out its
    // handshake limit; it gets in, and the stalled ones stay within bound.
    auto session = connect_from(loopback_host(4, 100));
    (void)session;
    EXPECT_TRUE(eventually([&] { return server->connection_count() <= limits.total; }));
}

}  // namespace
}  // namespace bv::session::quic
