// Floods against a real agent on loopback, and real logins over QUIC from
// 127.0.0.1 while each runs: idle TCP connections, stalled TLS hellos,
// stalled QUIC handshakes (Initials replayed from addresses that never
// answer, as spoofed sources would) and QUIC handshakes that answer Retry
// and then stall (real sources), from one address and from many
// (127.0.x.y). Each
// flood opens `burst` new connections every 100 ms for a bounded time and
// holds them all. Prints the logins attempted and opened with their open
// times, and the heap in use before, during and after each flood.
//
//     bench_lan_agent_flood [logins per flood, default 5] [ms between bursts, default 100]

#include "support/controller_agent.hpp"

#include <bv/lan/controller_start.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic/udp.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bv;
using namespace bv::lan;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
namespace quic = session::quic;
using Clock = std::chrono::steady_clock;
using testing::must;

std::chrono::milliseconds flood_tick{100};
constexpr std::size_t burst = 8;
// Bounds every flood: at most this many connections held at once.
constexpr std::size_t flood_cap = 600;

std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

ip::address flood_address(unsigned third, std::size_t n, bool many) {
    const std::size_t host = many ? 1 + n % 200 : 1;
    return ip::make_address_v4("127.0." + std::to_string(third) + "." + std::to_string(host));
}

enum class Kind { IdleTcp, StalledHello, StalledQuic, RetriedQuic };
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::IdleTcp: return "idle TCP";
        case Kind::StalledHello: return "stalled TLS hellos";
        case Kind::StalledQuic: return "stalled QUIC handshakes";
        case Kind::RetriedQuic: return "stalled QUIC after Retry";
    }
    return "";
}

// A QUIC client for the floods: the first Initials of new connections,
// taken as it sends them to a socket nobody reads, and connections of its
// own through the relays of the flood that answers Retry.
class FloodClient {
public:
    explicit FloodClient(runtime::Runtime& rt) : sink_(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)) {
        auto socket = must(quic::PlainUdpSocket::bind(rt.executor(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)));
        auto capture = capture_;
        quic::EndpointConfig config{std::nullopt,
                                    must(crypto::client_tls_config(testing::new_tls_identity(),
                                                                   crypto::new_device_cert_verifier())),
                                    session::quic_transport_config(), [capture](base::ByteView d) {
                                        std::lock_guard lock(capture->mutex);
                                        if (capture->on) capture->last.assign(d.begin(), d.end());
                                    }};
        endpoint_.emplace(must(quic::Endpoint::create(socket, std::move(config))));
        address_ = socket->local_endpoint();
    }
    ~FloodClient() {
        forget();
        testing::close_endpoint(*endpoint_);
    }
    // connect() writes the first Initial before it returns.
    base::Bytes next_initial() {
        {
            std::lock_guard lock(capture_->mutex);
            capture_->on = true;
        }
        connect(sink_.local_endpoint());
        std::lock_guard lock(capture_->mutex);
        capture_->on = false;
        return std::move(capture_->last);
    }
    void connect(const ip::udp::endpoint& to) {
        auto connecting = must(endpoint_->connect(to));
        std::lock_guard lock(mutex_);
        connecting_.push_back(std::move(connecting));
    }
    void forget() {
        std::lock_guard lock(mutex_);
        connecting_.clear();
    }
    const ip::udp::endpoint& address() const { return address_; }

private:
    struct Capture {
        std::mutex mutex;
        bool on = false;
        base::Bytes last;
    };
    asio::io_context io_;
    ip::udp::socket sink_;
    std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
    std::optional<quic::Endpoint> endpoint_;
    ip::udp::endpoint address_;
    std::mutex mutex_;
    std::vector<quic::Connecting> connecting_;
};

// A relay between the flood client and the agent on an address of its own
// that passes the client's packets on and, of the agent's, only Retry: the
// client proves its address and then its handshake stalls.
class RetryRelay {
public:
    RetryRelay(asio::io_context& io, const ip::address& from, SocketAddress agent, ip::udp::endpoint client)
        : socket_(io), agent_(agent), client_(client) {
        boost::system::error_code ec;
        socket_.open(ip::udp::v4(), ec);
        socket_.bind(ip::udp::endpoint(from, 0), ec);
        socket_.non_blocking(true, ec);
    }
    ip::udp::endpoint address() const {
        boost::system::error_code ec;
        return socket_.local_endpoint(ec);
    }
    void pump() {
        std::uint8_t buffer[2048];
        for (;;) {
            ip::udp::endpoint from;
            boost::system::error_code ec;
            const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) return;
            const bool retry = n > 0 && (buffer[0] & 0x80) && ((buffer[0] >> 4) & 0x03) == 0x03;
            if (from == client_)
                socket_.send_to(asio::buffer(buffer, n), agent_, 0, ec);
            else if (retry)
                socket_.send_to(asio::buffer(buffer, n), client_, 0, ec);
        }
    }

private:
    ip::udp::socket socket_;
    SocketAddress agent_;
    ip::udp::endpoint client_;
};

// One flood, run by its own thread until stopped.
class Flood {
public:
    Flood(Kind kind, bool many, SocketAddress agent, FloodClient& client)
        : kind_(kind), many_(many), agent_(agent), client_(client), thread_([this] { run(); }) {}
    ~Flood() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        tcp_.clear();
        udp_.clear();
        relays_.clear();
        client_.forget();
    }
    std::size_t sent() const { return sent_; }

private:
    void run() {
        const std::uint8_t hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00};  // a record that never comes
        auto next_burst = Clock::now();
        while (!stopping_) {
            // The relays answer within a few milliseconds; bursts come every
            // tick.
            for (auto& relay : relays_) relay->pump();
            if (Clock::now() < next_burst || sent_ >= flood_cap) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            next_burst += flood_tick;
            for (std::size_t i = 0; i < burst && sent_ < flood_cap; ++i, ++sent_) {
                const auto from = flood_address(kind_ == Kind::IdleTcp || kind_ == Kind::StalledHello ? 6 : 7, sent_,
                                                many_);
                boost::system::error_code ec;
                if (kind_ == Kind::RetriedQuic) {
                    relays_.push_back(std::make_unique<RetryRelay>(io_, from, agent_, client_.address()));
                    client_.connect(relays_.back()->address());
                    continue;
                }
                if (kind_ == Kind::StalledQuic) {
                    auto socket = std::make_unique<ip::udp::socket>(io_);
                    socket->open(ip::udp::v4(), ec);
                    socket->bind(ip::udp::endpoint(from, 0), ec);
                    socket->send_to(asio::buffer(client_.next_initial()), agent_, 0, ec);
                    udp_.push_back(std::move(socket));
                    continue;
                }
                auto socket = std::make_unique<ip::tcp::socket>(io_);
                socket->open(ip::tcp::v4(), ec);
                socket->bind(ip::tcp::endpoint(from, 0), ec);
                socket->connect(ip::tcp::endpoint(agent_.address(), agent_.port()), ec);
                if (!ec && kind_ == Kind::StalledHello) asio::write(*socket, asio::buffer(hello_start), ec);
                tcp_.push_back(std::move(socket));
            }
        }
    }

    Kind kind_;
    bool many_;
    SocketAddress agent_;
    FloodClient& client_;
    asio::io_context io_;
    std::vector<std::unique_ptr<ip::tcp::socket>> tcp_;
    std::vector<std::unique_ptr<ip::udp::socket>> udp_;
    std::vector<std::unique_ptr<RetryRelay>> relays_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// One login over QUIC; its open time, or nothing.
std::optional<Clock::duration> login(runtime::Runtime& rt, testing::TestAgent& agent, const DirectRequest& request) {
    const auto start = Clock::now();
    auto socket = must(quic::PlainUdpSocket::bind(rt.executor(), SocketAddress(ip::make_address("127.0.0.1"), 0)));
    quic::EndpointConfig config{std::nullopt,
                                must(crypto::client_tls_config(*request.identity, crypto::new_device_cert_verifier())),
                                session::quic_transport_config(), {}};
    auto endpoint = must(quic::Endpoint::create(socket, std::move(config)));
    std::optional<Clock::duration> opened;
    {
        auto connecting = must(endpoint.connect(agent.address()));
        auto established = rt.block_on(
            [](quic::Connecting c) -> asio::awaitable<std::optional<quic::Connection>> {
                auto done = co_await runtime::with_timeout(15s, c.established());
                if (!done || !*done) co_return std::nullopt;
                co_return std::move(**done);
            }(std::move(connecting)));
        if (!established) {
            std::fprintf(stderr, "login: the QUIC handshake did not complete\n");
        } else {
            auto result = rt.block_on(connect_quic(request, std::move(*established)));
            if (result && result->opened())
                opened = Clock::now() - start;
            else if (!result)
                std::fprintf(stderr, "login: %s\n", result.error().display().c_str());
            else
                std::fprintf(stderr, "login: ended with code %u\n", result->value);
        }
    }
    agent.end_sessions();
    testing::close_endpoint(endpoint);
    return opened;
}

}  // namespace

int main(int argc, char** argv) {
    const int logins = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 50) : 5;
    if (argc > 2) flood_tick = std::chrono::milliseconds(std::clamp(std::atoi(argv[2]), 10, 5000));
    std::printf("bursts of %zu every %lld ms, at most %zu held per flood\n", burst,
                static_cast<long long>(flood_tick.count()), flood_cap);
    runtime::Runtime rt;
    testing::TempFolder folder("bv-flood");
    testing::TestAgent agent(rt);
    auto request = testing::controller_request(folder.path(), agent.address_text());
    FloodClient initials(rt);

    std::printf("%-26s %-5s %6s %9s %12s %10s %10s %10s\n", "flood", "from", "sent", "logins", "open ms",
                "heap0 KB", "during KB", "after KB");
    struct Case {
        std::optional<Kind> kind;  // nothing: the baseline without a flood
        bool many;
    };
    std::vector<Case> cases{{std::nullopt, false}};
    for (const auto kind : {Kind::IdleTcp, Kind::StalledHello, Kind::StalledQuic, Kind::RetriedQuic})
        for (const bool many : {false, true}) cases.push_back({kind, many});
    for (const auto& [kind, many] : cases) {
        {
            const auto heap_before = heap_in_use();
            std::size_t opened = 0;
            std::vector<double> times;
            std::size_t during = 0, sent = 0;
            {
                std::optional<Flood> flood;
                if (kind) flood.emplace(*kind, many, agent.address(), initials);
                std::this_thread::sleep_for(1s);  // the flood holds what it can first
                for (int i = 0; i < logins; ++i) {
                    if (auto t = login(rt, agent, request)) {
                        ++opened;
                        times.push_back(std::chrono::duration<double, std::milli>(*t).count());
                    }
                }
                during = heap_in_use();
                sent = flood ? flood->sent() : 0;
            }
            // Stalled QUIC handshakes end at the handshake limit (10 s);
            // wait for the heap to settle, a bounded while.
            std::size_t after = heap_in_use();
            for (int i = 0; i < 15 && after > heap_before + heap_before / 10; ++i) {
                std::this_thread::sleep_for(1s);
                after = heap_in_use();
            }
            std::string open_text = "-";
            if (!times.empty()) {
                std::sort(times.begin(), times.end());
                open_text = std::to_string(static_cast<int>(times.front())) + "/" +
                            std::to_string(static_cast<int>(times[times.size() / 2])) + "/" +
                            std::to_string(static_cast<int>(times.back()));
            }
            std::printf("%-26s %-5s %6zu %4zu/%-4d %12s %10zu %10zu %10zu\n", kind ? kind_name(*kind) : "none (baseline)",
                        kind ? (many ? "many" : "one") : "-",
                        sent, opened, logins, open_text.c_str(), heap_before / 1024, during / 1024, after / 1024);
            std::fflush(stdout);
        }
    }
    std::printf("open ms: min/median/max of the logins that opened\n");
    return 0;
}
