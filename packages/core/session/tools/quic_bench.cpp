// Throughput of one QUIC stream over loopback: a client endpoint sends
// --mb megabytes (default 500) on one bidirectional stream to a server
// endpoint in the same process, which reads them and answers with one byte.
// Prints MB/s and the CPU seconds (both ends) per GB.
//
//   bv_session_quic_bench [--mb N]

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace bv::session::quic;
using boost::asio::awaitable;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
    std::exit(1);
}

template <typename T>
T check(QuicResult<T> r, const char* what) {
    if (!r) fail(std::string(what) + ": " + r.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

bv::crypto::TlsIdentity identity() {
    auto id = bv::crypto::generate_identity();
    if (!id) fail("identity");
    auto tls = bv::crypto::load_tls_identity(std::move(*id), std::uint64_t(std::time(nullptr)));
    if (!tls) fail("certificate");
    return std::move(*tls);
}

awaitable<int> serve(Endpoint server, std::uint64_t total) {
    auto conn = check(co_await server.accept(), "accept");
    auto stream = check(co_await conn.accept_bi(), "accept stream");
    std::uint64_t got = 0;
    while (got < total) {
        auto piece = check(co_await stream.recv.read_some(1 << 20), "read");
        if (piece.empty()) break;
        got += piece.size();
    }
    if (got != total) fail("short stream: " + std::to_string(got));
    bv::base::Bytes done(1, 1);
    check(co_await stream.send.write_all(done), "reply");
    check(stream.send.finish(), "finish");
    co_await conn.closed();
    co_return 0;
}

awaitable<int> send_all(Connection conn, std::uint64_t total) {
    auto stream = check(co_await conn.open_bi(), "open stream");
    bv::base::Bytes block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131);
    for (std::uint64_t sent = 0; sent < total; sent += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
        check(co_await stream.send.write_all(bv::base::ByteView(block).first(n)), "write");
    }
    check(stream.send.finish(), "finish");
    std::array<std::uint8_t, 1> reply;
    check(co_await stream.recv.read_exact(reply), "reply");
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mb = 500;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc)
            mb = std::strtoull(argv[++i], nullptr, 10);
        else
            fail("usage: bv_session_quic_bench [--mb N]");
    }
    const std::uint64_t total = mb * 1'000'000;

    bv::runtime::Runtime rt;
    auto verifier = bv::crypto::new_device_cert_verifier();
    auto server_tls = bv::crypto::server_tls_config(identity(), verifier);
    auto client_tls = bv::crypto::client_tls_config(identity(), verifier);
    if (!server_tls || !client_tls) fail("TLS settings");
    const Udp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    auto server_socket = PlainUdpSocket::bind(rt.executor(), loopback);
    auto client_socket = PlainUdpSocket::bind(rt.executor(), loopback);
    if (!server_socket || !client_socket) fail("bind");
    auto server = check(Endpoint::create(*server_socket, EndpointConfig{*server_tls, std::nullopt, {}, {}}), "server");
    auto client = check(Endpoint::create(*client_socket, EndpointConfig{std::nullopt, *client_tls, {}, {}}), "client");

    auto served = boost::asio::co_spawn(rt.make_strand(), serve(server, total), boost::asio::use_future);
    auto connecting = check(client.connect((*server_socket)->local_endpoint()), "connect");
    auto conn_future = boost::asio::co_spawn(
        rt.make_strand(),
        [&]() -> awaitable<std::optional<Connection>> {
            co_return check(co_await connecting.established(), "handshake");
        }(),
        boost::asio::use_future);
    Connection conn = *conn_future.get();

    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    rt.block_on(send_all(conn, total));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    conn.close(0, {});
    served.get();

    const double megabytes = double(total) / 1e6;
    std::printf("bytes %llu seconds %.3f MB/s %.1f cpu_s_per_GB %.2f\n", static_cast<unsigned long long>(total),
                seconds, megabytes / seconds, cpu / (megabytes / 1000.0));
    server.shutdown(0);
    client.shutdown(0);
    return 0;
}
