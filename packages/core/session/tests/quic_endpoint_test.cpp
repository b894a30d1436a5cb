// QUIC endpoints on loopback: handshake with device certificates, streams,
// codes, several connections, stray datagrams and a peer in another process.

#include "support/quic_test_support.hpp"

#include <bv/crypto/constants.hpp>
#include <bv/runtime/timeout.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

extern char** environ;

namespace bv::session::quic {
namespace {

using namespace testing;
using boost::asio::awaitable;

class QuicEndpoints : public ::testing::Test {
public:
    void SetUp() override {
        auto verifier = crypto::new_device_cert_verifier();
        server_tls = must(crypto::server_tls_config(agent, verifier));
        client_tls = must(crypto::client_tls_config(controller, verifier));
        server_socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
        // Dual stack: the client reaches the IPv4 server through a mapped address.
        client_socket = must(PlainUdpSocket::bind(rt.executor(), Udp::endpoint(boost::asio::ip::address_v6::any(), 0)));
        server = must(Endpoint::create(server_socket, EndpointConfig{server_tls, std::nullopt, {}, server_sent.hook()}));
        client = must(Endpoint::create(client_socket, EndpointConfig{std::nullopt, client_tls, {}, client_sent.hook()}));
    }

    void TearDown() override {
        for (auto* ep : {&*server, &*client}) ep->shutdown(0);
        EXPECT_TRUE(eventually([&] { return server->connection_count() == 0 && client->connection_count() == 0; }));
        EXPECT_GT(client_sent.sent.load(), 0u);
        EXPECT_EQ(server_sent.below_64.load(), 0u);
        EXPECT_EQ(client_sent.below_64.load(), 0u);
    }

    Udp::endpoint server_address() const { return loopback_v4(server_socket->local_endpoint().port()); }

    template <typename T>
    std::future<T> start(awaitable<T> task) {
        return start_task(rt, std::move(task));
    }
    template <typename T>
    T block(awaitable<T> task) {
        return start(std::move(task)).get();
    }

    // A client connection and the server's side of it.
    std::pair<Connection, Connection> connect_pair() {
        auto accepted = start(server->accept());
        auto connecting = must(client->connect(server_address()));
        auto established = block(connecting.established());
        return {must(std::move(established)), must(accepted.get())};
    }

    runtime::Runtime rt;
    crypto::TlsIdentity agent = make_identity();
    crypto::TlsIdentity controller = make_identity();
    crypto::TlsConfig server_tls, client_tls;
    std::shared_ptr<PlainUdpSocket> server_socket, client_socket;
    SendCounter server_sent, client_sent;
    std::optional<Endpoint> server, client;
};

TEST_F(QuicEndpoints, HandshakeWithDeviceCertificatesOnBothEndsAndSessionAlpn) {
    auto [at_client, at_server] = connect_pair();
    const base::Bytes alpn = base::Bytes{'b', 'e', 'l', 'v', 'a', 'n', 't', 'o', 'r', '/', '1'};
    EXPECT_EQ(at_client.alpn_protocol(), alpn);
    EXPECT_EQ(at_server.alpn_protocol(), alpn);
    ASSERT_EQ(at_client.peer_certificates().size(), 1u);
    EXPECT_EQ(at_client.peer_certificates()[0], agent.certificate);
    ASSERT_EQ(at_server.peer_certificates().size(), 1u);
    EXPECT_EQ(at_server.peer_certificates()[0], controller.certificate);

    std::array<std::uint8_t, 32> a{}, b{};
    const base::Bytes context(85, 7);
    ASSERT_TRUE(at_client.export_keying_material(crypto::constants::exporter_label, context, a));
    ASSERT_TRUE(at_server.export_keying_material(crypto::constants::exporter_label, context, b));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
    EXPECT_FALSE(at_client.close_reason());
}

TEST_F(QuicEndpoints, ClientWithAnUntrustedCertificateIsRefused) {
    // A verifier that accepts nothing the clock allows: certificates appear
    // to be checked a year from now, beyond their 90 days.
    auto strict = std::make_shared<crypto::DeviceCertVerifier>(*crypto::new_device_cert_verifier());
    strict->now_override = std::uint64_t(std::time(nullptr)) + 365 * 86400;
    auto tls = must(crypto::server_tls_config(agent, strict));
    auto socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
    auto strict_server = must(Endpoint::create(socket, EndpointConfig{tls, std::nullopt, {}, {}}));
    auto connecting = must(client->connect(loopback_v4(socket->local_endpoint().port())));
    auto result = block([&]() -> awaitable<QuicResult<void>> {
        auto established = co_await connecting.established();
        if (!established) co_return std::unexpected(established.error());
        // The client may finish its side before the server's check arrives.
        auto closed = co_await established->closed();
        co_return std::unexpected(QuicError{QuicError::Kind::Closed, 0, closed, {}});
    }());
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().close);
    EXPECT_EQ(result.error().close->kind, CloseReason::Kind::Transport);
    EXPECT_TRUE(result.error().close->by_peer);
    strict_server.shutdown(0);
    EXPECT_TRUE(eventually([&] { return strict_server.connection_count() == 0; }));
}

TEST_F(QuicEndpoints, FiftyMegabytesFlowOnABidirectionalStreamWithReplies) {
    auto [at_client, at_server] = connect_pair();
    constexpr std::size_t total = 50u << 20;
    constexpr std::size_t piece = 1u << 20;

    // The server answers every piece with its running byte sum.
    auto served = start([](Connection conn) -> awaitable<std::uint64_t> {
        auto stream = must(co_await conn.accept_bi());
        base::Bytes buf(piece);
        std::uint64_t sum = 0;
        for (std::size_t got = 0; got < total; got += piece) {
            must(co_await stream.recv.read_exact(buf));
            for (auto b : buf) sum += b;
            base::Bytes reply;
            base::put_be<std::uint64_t>(reply, sum);
            must(co_await stream.send.write_all(reply));
        }
        std::array<std::uint8_t, 1> extra{};
        auto end = co_await stream.recv.read_exact(extra);
        EXPECT_EQ(end.error().kind, QuicError::Kind::Finished);
        must(stream.send.finish());
        must(co_await stream.send.wait_acked_or_stopped());
        co_return sum;
    }(at_server));

    auto sums = rt.block_on([](Connection conn) -> awaitable<std::vector<std::uint64_t>> {
        auto stream = must(co_await conn.open_bi());
        std::mt19937 rng(5);
        base::Bytes data(total);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint64_t> expected, got;
        std::uint64_t sum = 0;
        for (std::size_t at = 0; at < total; at += piece) {
            for (std::size_t i = at; i < at + piece; ++i) sum += data[i];
            expected.push_back(sum);
            must(co_await stream.send.write_all(base::ByteView(data).subspan(at, piece)));
        }
        must(stream.send.finish());
        std::array<std::uint8_t, 8> reply;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            must(co_await stream.recv.read_exact(reply));
            got.push_back(base::get_be<std::uint64_t>(reply));
        }
        EXPECT_EQ(got, expected);
        auto end = co_await stream.recv.read_some(16);
        EXPECT_TRUE(end && end->empty());
        co_return got;
    }(at_client));
    ASSERT_FALSE(sums.empty());
    EXPECT_EQ(served.get(), sums.back());
}

TEST_F(QuicEndpoints, ResetAndStopCodesReachThePeer) {
    auto [at_client, at_server] = connect_pair();
    auto served = start([](Connection conn) -> awaitable<std::pair<QuicError, QuicError>> {
        // First stream: the client resets it.
        auto first = must(co_await conn.accept_bi());
        std::array<std::uint8_t, 1> buf;
        must(co_await first.recv.read_exact(buf));
        must(co_await first.send.write_all(buf));
        auto read = co_await first.recv.read_exact(buf);
        // Second stream: we stop it; the client's writes learn the code.
        auto second = must(co_await conn.accept_bi());
        std::array<std::uint8_t, 1> one;
        must(co_await second.recv.read_exact(one));
        second.recv.stop(77);
        const base::Bytes three(3, 1);
        auto written = co_await second.send.write_all(three);
        co_return std::pair{read.error(), written ? QuicError{} : written.error()};
    }(at_server));

    auto stopped = rt.block_on([](Connection conn) -> awaitable<QuicError> {
        auto first = must(co_await conn.open_bi());
        const base::Bytes one_byte(1, 9);
        must(co_await first.send.write_all(one_byte));
        // Reset once the server has the stream: a stream reset before any
        // of it arrived is never offered to accept_bi.
        std::array<std::uint8_t, 1> ack;
        must(co_await first.recv.read_exact(ack));
        first.send.reset(42);
        auto second = must(co_await conn.open_bi());
        must(co_await second.send.write_all(one_byte));
        auto waited = co_await second.send.wait_acked_or_stopped();
        co_return waited ? QuicError{} : waited.error();
    }(at_client));
    EXPECT_EQ(stopped.kind, QuicError::Kind::Stopped);
    EXPECT_EQ(stopped.code, 77u);
    auto [reset_seen, written] = served.get();
    EXPECT_EQ(reset_seen.kind, QuicError::Kind::Reset);
    EXPECT_EQ(reset_seen.code, 42u);
    (void)written;
}

TEST_F(QuicEndpoints, CloseWithCodeSurfacesAsThePeersCloseCode) {
    auto [at_client, at_server] = connect_pair();
    auto server_side = start([](Connection conn) -> awaitable<CloseReason> { co_return co_await conn.closed(); }(at_server));
    at_client.close(7, "done");
    auto seen = server_side.get();
    EXPECT_TRUE(seen.by_peer);
    EXPECT_EQ(seen.kind, CloseReason::Kind::Application);
    EXPECT_EQ(seen.code, 7u);
    EXPECT_EQ(seen.reason, "done");
    EXPECT_EQ(at_server.peer_close_code(), 7u);
    EXPECT_FALSE(at_client.peer_close_code());
    // Operations on the closed connection fail with Closed.
    auto opened = block(at_server.open_bi());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, QuicError::Kind::Closed);
}

TEST_F(QuicEndpoints, StreamEndingEarlyIsFinishedWithTheCountRead) {
    auto [at_client, at_server] = connect_pair();
    auto served = start([](Connection conn) -> awaitable<QuicError> {
        auto s = must(co_await conn.accept_bi());
        std::array<std::uint8_t, 10> buf;
        auto r = co_await s.recv.read_exact(buf);
        co_return r ? QuicError{} : r.error();
    }(at_server));
    rt.block_on([](Connection conn) -> awaitable<void> {
        auto s = must(co_await conn.open_bi());
        const base::Bytes three(3, 1);
        must(co_await s.send.write_all(three));
        must(s.send.finish());
        must(co_await s.send.wait_acked_or_stopped());
    }(at_client));
    auto e = served.get();
    EXPECT_EQ(e.kind, QuicError::Kind::Finished);
    EXPECT_EQ(e.code, 3u);
}

// One echo round trip on a new stream of `conn`.
awaitable<base::Bytes> echo_once(Connection conn, base::Bytes message) {
    auto s = must(co_await conn.open_bi());
    must(co_await s.send.write_all(message));
    must(s.send.finish());
    base::Bytes back(message.size());
    must(co_await s.recv.read_exact(back));
    co_return back;
}

awaitable<void> echo_server(Connection conn) {
    for (;;) {
        auto s = co_await conn.accept_bi();
        if (!s) co_return;
        for (;;) {
            auto got = co_await s->recv.read_some(65536);
            if (!got || got->empty()) break;
            if (!co_await s->send.write_all(*got)) break;
        }
        (void)s->send.finish();
    }
}

TEST_F(QuicEndpoints, SeveralConnectionsOnOneEndpointIncludingARaceFromOneSocket) {
    // Three connections from the client's one socket, as a connection race
    // makes them, and one from a second client endpoint.
    std::vector<Connecting> racing;
    for (int i = 0; i < 3; ++i) racing.push_back(must(client->connect(server_address())));
    auto other_socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
    auto other = must(Endpoint::create(other_socket, EndpointConfig{std::nullopt, client_tls, {}, {}}));
    racing.push_back(must(other.connect(server_address())));

    auto serving = start([](Endpoint ep) -> awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            auto conn = must(co_await ep.accept());
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor, echo_server(conn), boost::asio::detached);
        }
    }(*server));

    std::vector<Connection> conns;
    for (auto& c : racing) conns.push_back(must(block(c.established())));
    serving.get();
    EXPECT_EQ(server->connection_count(), 4u);
    for (std::size_t i = 0; i < conns.size(); ++i) {
        base::Bytes message(1000 + i, static_cast<std::uint8_t>(i));
        EXPECT_EQ(rt.block_on(echo_once(conns[i], message)), message);
    }
    for (auto& c : conns) c.close(0, {});
    other.shutdown(0);
    EXPECT_TRUE(eventually([&] { return other.connection_count() == 0; }));
}

TEST_F(QuicEndpoints, OpeningWaitsWhileThePeersStreamLimitIsReached) {
    TransportConfig limited;
    limited.peer_bidi_streams = 2;
    auto socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
    auto small = must(Endpoint::create(socket, EndpointConfig{server_tls, std::nullopt, limited, {}}));
    auto accepted = start(small.accept());
    auto connecting = must(client->connect(loopback_v4(socket->local_endpoint().port())));
    auto conn = must(block(connecting.established()));
    auto serving = start(echo_server(must(accepted.get())));

    auto outcome = block([](Connection c) -> awaitable<std::pair<bool, bool>> {
        const base::Bytes hello(5, 1);
        auto first = must(co_await c.open_bi());
        auto second = must(co_await c.open_bi());
        must(co_await first.send.write_all(hello));
        must(co_await second.send.write_all(hello));
        auto third_early = co_await runtime::with_timeout(std::chrono::milliseconds(300), c.open_bi());
        // Ending the first stream in both directions gives its credit back.
        must(first.send.finish());
        base::Bytes back(5);
        must(co_await first.recv.read_exact(back));
        auto end = co_await first.recv.read_some(1);
        EXPECT_TRUE(end && end->empty());
        auto third_late = co_await runtime::with_timeout(std::chrono::milliseconds(5000), c.open_bi());
        co_return std::pair{third_early.has_value(), third_late.has_value() && third_late->has_value()};
    }(conn));
    EXPECT_FALSE(outcome.first);
    EXPECT_TRUE(outcome.second);
    conn.close(0, {});
    serving.get();
    small.shutdown(0);
    EXPECT_TRUE(eventually([&] { return small.connection_count() == 0; }));
}

TEST_F(QuicEndpoints, HigherPriorityStreamTakesTheSendingOver) {
    // A small connection window makes the sender choose stream by stream.
    TransportConfig narrow;
    narrow.connection_window = narrow.max_connection_window = 64u << 10;
    auto socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
    auto slow = must(Endpoint::create(socket, EndpointConfig{server_tls, std::nullopt, narrow, {}}));
    auto accepted = start(slow.accept());
    auto connecting = must(client->connect(loopback_v4(socket->local_endpoint().port())));
    auto conn = must(block(connecting.established()));
    auto at_server = must(accepted.get());

    constexpr std::size_t size = 1u << 20;
    std::atomic<int> finished{0};
    std::atomic<int> first_done{-1};
    auto drain = [&](Connection c) -> awaitable<void> {
        auto s = must(co_await c.accept_bi());
        std::array<std::uint8_t, 1> tag;
        must(co_await s.recv.read_exact(tag));
        base::Bytes rest(size - 1);
        must(co_await s.recv.read_exact(rest));
        int expected = -1;
        first_done.compare_exchange_strong(expected, tag[0]);
        ++finished;
    };
    auto a = start(drain(at_server));
    auto b = start(drain(at_server));
    block([](Connection c) -> awaitable<void> {
        auto low = must(co_await c.open_bi());
        auto high = must(co_await c.open_bi());
        high.send.set_priority(10);
        base::Bytes low_data(size, 0), high_data(size, 1);
        must(co_await low.send.write_all(low_data));
        must(co_await high.send.write_all(high_data));
        must(low.send.finish());
        must(high.send.finish());
        must(co_await low.send.wait_acked_or_stopped());
        must(co_await high.send.wait_acked_or_stopped());
    }(conn));
    a.get();
    b.get();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(first_done.load(), 1);
    conn.close(0, {});
    slow.shutdown(0);
    EXPECT_TRUE(eventually([&] { return slow.connection_count() == 0; }));
}

TEST_F(QuicEndpoints, DroppingAConnectingClosesItsConnection) {
    {
        auto connecting = must(client->connect(server_address()));
    }
    EXPECT_TRUE(eventually([&] { return client->connection_count() == 0; }));
}

// The server's side waits in the accept queue, and holds the endpoint from
// there: shutting down must free it, or the leak check at exit reports it.
TEST_F(QuicEndpoints, ShutdownFreesAnEstablishedConnectionNobodyAccepted) {
    auto connecting = must(client->connect(server_address()));
    auto established = block(connecting.established());
    ASSERT_TRUE(established.has_value());
    EXPECT_TRUE(eventually([&] { return server->connection_count() == 1; }));
}

TEST_F(QuicEndpoints, RandomDatagramsLeaveTheServerWorking) {
    Udp::socket raw(rt.executor(), Udp::endpoint(Udp::v4(), 0));
    std::mt19937 rng(11);
    raw.send_to(boost::asio::buffer(base::Bytes{}), server_address());
    for (int i = 0; i < 400; ++i) {
        const std::size_t size = (i % 4 == 0) ? 1200 + rng() % 200 : rng() % 1500;
        base::Bytes junk(size);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        // Some look like long-header Initials of QUIC v1 with a sane cid length.
        if (size >= 1200 && i % 8 == 0) {
            junk[0] = 0xc0;
            junk[1] = junk[2] = junk[3] = 0;
            junk[4] = 1;
            junk[5] = 8;
        }
        raw.send_to(boost::asio::buffer(junk), server_address());
    }
    auto [at_client, at_server] = connect_pair();
    base::Bytes message{1, 2, 3, 4};
    auto serving = start(echo_server(at_server));
    EXPECT_EQ(rt.block_on(echo_once(at_client, message)), message);
    at_client.close(0, {});
    serving.get();
}

// A closing connection and its endpoint hold each other until the closing
// period ends. A runtime that goes away first must free both, with the bytes
// buffered in their streams, or the leak check at exit reports them.
TEST(QuicEndpointRuntime, ConnectionsStillClosingAreFreedWithTheRuntime) {
    runtime::Runtime rt;
    auto verifier = crypto::new_device_cert_verifier();
    auto server_socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
    auto client_socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
    auto server = must(Endpoint::create(
        server_socket,
        EndpointConfig{must(crypto::server_tls_config(make_identity(), verifier)), std::nullopt, {}, {}}));
    auto client = must(Endpoint::create(
        client_socket,
        EndpointConfig{std::nullopt, must(crypto::client_tls_config(make_identity(), verifier)), {}, {}}));
    auto accepted = start_task(rt, server.accept());
    auto connecting = must(client.connect(loopback_v4(server_socket->local_endpoint().port())));
    auto at_client = must(start_task(rt, connecting.established()).get());
    auto at_server = must(accepted.get());
    auto stream = must(start_task(rt, at_client.open_bi()).get());
    const base::Bytes unread(100000, 7);
    must(start_task(rt, stream.send.write_all(unread)).get());
    auto taken = must(start_task(rt, at_server.accept_bi()).get());
    ASSERT_TRUE(eventually([&] { return !at_server.close_reason(); }));
    at_client.close(0, {});
    at_server.close(0, {});
    EXPECT_TRUE(at_client.close_reason().has_value());
}

// ---------------------------------------------------------------------------
// A server in a second process: this binary started again with the serving
// test selected and a file to write its port to.

constexpr const char* port_file_variable = "BV_QUIC_TEST_PORT_FILE";

TEST(QuicPeerProcess, Serve) {
    const char* port_file = std::getenv(port_file_variable);
    if (!port_file) GTEST_SKIP() << "runs only as the peer of SecondProcess";
    runtime::Runtime rt;
    auto verifier = crypto::new_device_cert_verifier();
    auto tls = must(crypto::server_tls_config(make_identity(), verifier));
    auto socket = must(PlainUdpSocket::bind(rt.executor(), loopback_v4()));
    auto server = must(Endpoint::create(socket, EndpointConfig{tls, std::nullopt, {}, {}}));
    {
        std::ofstream(std::string(port_file) + ".tmp") << socket->local_endpoint().port() << "\n";
        std::filesystem::rename(std::string(port_file) + ".tmp", port_file);
    }
    rt.block_on([](Endpoint ep) -> awaitable<void> {
        auto conn = must(co_await ep.accept());
        co_await echo_server(conn);
    }(server));
    server.shutdown(0);
    EXPECT_TRUE(eventually([&] { return server.connection_count() == 0; }));
}

TEST_F(QuicEndpoints, EchoWithAServerInASecondProcess) {
    auto port_file = std::filesystem::temp_directory_path() /
                     ("bv-quic-port-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::string env_entry = std::string(port_file_variable) + "=" + port_file.string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=QuicPeerProcess.Serve";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::milliseconds(20000)));
    std::uint16_t port = 0;
    std::ifstream(port_file) >> port;
    std::filesystem::remove(port_file);

    auto connecting = must(client->connect(loopback_v4(port)));
    auto conn = must(block(connecting.established()));
    base::Bytes message(300000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(rt.block_on(echo_once(conn, message)), message);
    conn.close(0, {});
    rt.block_on(conn.closed());

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace bv::session::quic
