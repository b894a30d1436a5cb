// Throughput of one QUIC stream over loopback, its two ends in two processes
// as an agent and a controller run:
//
//   bv_session_quic_bench server [--mb N] [--port P]
//       binds 127.0.0.1:P (default: a port the system picks), prints
//       "port <P>", serves one connection: on the first bidirectional stream
//       the client opens it reads one request byte, answers with N megabytes
//       (default 500) and the stream's end, and exits once the client has
//       closed the connection.
//   bv_session_quic_bench client --port P [--mb N]
//       connects, asks, reads to the stream's end, checks that N megabytes
//       came, closes and prints "bytes <n> seconds <s> MB/s <r>" (from the
//       request to the last byte) at once, then waits out the closing period
//       and exits.
//
// Each end uses the session's transport settings. scripts/bench-quic runs the
// pair beside a baseline and counts each process's CPU time.

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/runtime/heap.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/stream_router.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

using namespace bv::session::quic;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

template <typename T>
T check(QuicResult<T> r, const char* what) {
    if (!r) fail(std::string(what) + ": " + r.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <typename T>
T in_time(std::expected<T, bv::runtime::TimedOut> r, const char* what) {
    if (!r) fail(std::string(what) + ": timed out");
    return std::move(*r);
}

bv::crypto::TlsIdentity identity() {
    auto id = bv::crypto::generate_identity();
    if (!id) fail("identity");
    auto tls = bv::crypto::load_tls_identity(std::move(*id), std::uint64_t(std::time(nullptr)));
    if (!tls) fail("certificate");
    return std::move(*tls);
}

// An endpoint on a loopback socket bound to `port`, serving or connecting.
Endpoint open_endpoint(bv::runtime::Runtime& rt, std::uint16_t port, bool server) {
    auto verifier = bv::crypto::new_device_cert_verifier();
    auto tls = server ? bv::crypto::server_tls_config(identity(), verifier)
                      : bv::crypto::client_tls_config(identity(), verifier);
    if (!tls) fail("TLS settings");
    auto socket = PlainUdpSocket::bind(rt.executor(), Udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    if (!socket) fail("bind: " + socket.error().message());
    EndpointConfig config{std::nullopt, std::nullopt, bv::session::quic_transport_config(), {}};
    (server ? config.server : config.client) = std::move(*tls);
    return check(Endpoint::create(*socket, std::move(config)), "endpoint");
}

awaitable<void> serve(Endpoint endpoint, std::uint64_t total) {
    auto conn = check(in_time(co_await bv::runtime::with_timeout(30s, endpoint.accept()), "accept"), "accept");
    auto stream = check(co_await conn.accept_bi(), "accept stream");
    std::array<std::uint8_t, 1> request;
    check(co_await stream.recv.read_exact(request), "request");
    bv::base::Bytes block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131);
    for (std::uint64_t sent = 0; sent < total; sent += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
        check(co_await stream.send.write_all(bv::base::ByteView(block).first(n)), "write");
    }
    check(stream.send.finish(), "finish");
    // The client closes once it has read everything (and checks that it
    // did); the idle timeout ends the wait should its close be lost.
    co_await conn.closed();
}

awaitable<double> fetch(Connection conn, std::uint64_t total) {
    auto stream = check(co_await conn.open_bi(), "open stream");
    const auto began = std::chrono::steady_clock::now();
    const std::array<std::uint8_t, 1> request{1};
    check(co_await stream.send.write_all(request), "request");
    check(stream.send.finish(), "finish");
    std::uint64_t got = 0;
    for (;;) {
        auto piece = check(co_await stream.recv.read_some(1 << 20), "read");
        if (piece.empty()) break;
        got += piece.size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (got != total) fail("received " + std::to_string(got) + " of " + std::to_string(total) + " bytes");
    conn.close(0, {});
    co_return seconds;
}

[[noreturn]] void usage() {
    fail("usage: bv_session_quic_bench server [--mb N] [--port P] | client --port P [--mb N]");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string mode = argv[1];
    if (mode != "server" && mode != "client") usage();
    std::uint64_t mb = 500;
    long port = mode == "server" ? 0 : -1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc)
            mb = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = std::strtol(argv[++i], nullptr, 10);
        else
            usage();
    }
    if (port < 0 || port > 65535 || (mode == "client" && port == 0)) usage();
    const std::uint64_t total = mb * 1'000'000;

    // Both ends churn megabyte buffers, as a session does.
    bv::runtime::keep_free_heap();
    bv::runtime::Runtime rt;
    auto endpoint = open_endpoint(rt, mode == "server" ? std::uint16_t(port) : 0, mode == "server");
    if (mode == "server") {
        std::printf("port %u\n", unsigned(endpoint.local_address().port()));
        std::fflush(stdout);
        rt.block_on(serve(endpoint, total));
    } else {
        auto connecting = check(
            endpoint.connect(Udp::endpoint(boost::asio::ip::address_v4::loopback(), std::uint16_t(port))), "connect");
        // An optional: the task's result must have an empty state.
        auto connect = [&connecting]() -> awaitable<std::optional<Connection>> {
            co_return check(in_time(co_await bv::runtime::with_timeout(10s, connecting.established()), "handshake"),
                            "handshake");
        };
        const double seconds = rt.block_on(fetch(*rt.block_on(connect()), total));
        std::printf("bytes %llu seconds %.3f MB/s %.1f\n", static_cast<unsigned long long>(total), seconds,
                    double(total) / 1e6 / seconds);
        // At once: the line marks the end of the transfer for whoever times it.
        std::fflush(stdout);
    }
    // The connection's closing period ends before the runtime goes away,
    // which would otherwise drop the endpoint's pending work unrun.
    endpoint.shutdown(0);
    for (int i = 0; i < 500 && endpoint.connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
    return 0;
}
