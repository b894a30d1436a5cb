#pragma once
// The controller's way to an agent, up to the moment a transport exists:
// a staggered QUIC race over the candidate addresses of a connection
// through the server, or one known address at a time with QUIC first and
// TCP with TLS second. Each transport goes straight on to the session
// start, whose result comes back unchanged.

#include <bv/lan/address.hpp>
#include <bv/lan/controller_start.hpp>
#include <bv/lan/timeline.hpp>
#include <bv/net/clock.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bv::lan {

// Orders candidates: 0 private IPv4, 1 shared address space 100.64/10,
// 2 global unicast IPv6 2000::/3, 3 everything else. An IPv4-mapped IPv6
// address counts as its IPv4 address.
using CandidateClass = std::uint8_t;
CandidateClass sort_candidates_key(const IpAddress& address);

// A stable sort by class: addresses of one class keep the caller's order.
std::vector<SocketAddress> sort_candidates(std::vector<SocketAddress> candidates);

// One more candidate that NAT traversal may still find; a dropped sender
// gives nothing.
using LateCandidate = runtime::OneShot<SocketAddress>::Receiver;

// Told when an attempt starts connecting (after its delay), with that delay.
using AttemptHook = std::function<void(const SocketAddress& address, std::chrono::milliseconds delay)>;

// What every attempt of one race shares.
struct AttemptContext {
    session::quic::Endpoint endpoint;
    std::shared_ptr<const session::quic::ClientConfig> config;
    AttemptHook on_attempt;
};

// One finished attempt: a connection, or the QUIC layer's error text.
struct AttemptResult {
    SocketAddress address;
    std::optional<session::quic::Connection> connection;
    std::string error;
};

// Sleeps for the delay, then connects and waits for the QUIC handshake
// (bounded only by the race).
boost::asio::awaitable<AttemptResult> try_candidate(AttemptContext context, SocketAddress address,
                                                    std::chrono::milliseconds delay);

// The running attempts of one race and the late candidate, which all report
// into one queue in the order they finish, so neither can starve the other.
class CandidateAttempts {
public:
    struct Abnormal {};  // an attempt that threw or was cancelled
    struct Late {
        std::optional<SocketAddress> address;
    };
    using Event = std::variant<Abnormal, AttemptResult, Late>;

    explicit CandidateAttempts(runtime::Executor executor);
    // Aborts whatever still runs.
    ~CandidateAttempts();
    CandidateAttempts(const CandidateAttempts&) = delete;
    CandidateAttempts& operator=(const CandidateAttempts&) = delete;

    void spawn(boost::asio::awaitable<AttemptResult> attempt);
    // Reports the late source's value (or its end) as one Late event.
    void watch(LateCandidate late);
    // Attempts spawned whose event has not been taken yet.
    std::size_t running() const { return running_; }
    // The next event in the order they came (an optional, so that a time
    // limit around it does not flatten the variant).
    boost::asio::awaitable<std::optional<Event>> next();
    // Every attempt and the late watch end now, sleeping ones included.
    void abort() { tasks_.abort(); }

private:
    using Queue = runtime::BoundedQueue<Event>;
    std::shared_ptr<Queue> events_;
    runtime::TaskGroup tasks_;
    std::size_t running_ = 0;
};

struct RaceWon {
    SocketAddress address;
    session::quic::Connection connection;
};
struct RaceAllFailed {};
struct RaceTimedOut {};
using RaceOutcome = std::variant<RaceAllFailed, RaceTimedOut, RaceWon>;

// Runs until an attempt connects, nothing is left to try, or the deadline
// passes. `last_error` holds "{address}: {error}" of the latest failure.
boost::asio::awaitable<RaceOutcome> race_candidates(CandidateAttempts& attempts, std::optional<LateCandidate> late,
                                                    std::string& last_error, const AttemptContext& context,
                                                    net::Instant deadline);

struct CandidateRaceOptions {
    std::chrono::milliseconds stagger{150};
    std::chrono::milliseconds limit{6000};
    // Added to the limit while a late candidate may still come.
    std::chrono::milliseconds late_extension{3000};
    AttemptHook on_attempt;
    // Marks "quic race" as the attempts start and "quic connected" once one
    // has its QUIC handshake (the session start follows).
    Timeline timeline;
};

// The QUIC race over the candidates, on the caller's endpoint (shared, not
// consumed), then connect_quic on the winner.
boost::asio::awaitable<DirectResult> connect_candidates(const DirectRequest& request,
                                                        session::quic::Endpoint endpoint,
                                                        std::vector<SocketAddress> candidates,
                                                        std::optional<LateCandidate> late,
                                                        CandidateRaceOptions options = {});

struct AddressOptions {
    std::chrono::milliseconds quic_limit{3000};
    std::chrono::milliseconds tcp_connect_limit{5000};
    std::chrono::milliseconds tls_limit{10000};
    // Told the "QUIC: ..." text when QUIC failed and TCP comes next.
    std::function<void(const std::string&)> on_quic_failed;
};

// One address: QUIC on an endpoint of its own first, then TCP with TLS.
boost::asio::awaitable<DirectResult> connect_address(const DirectRequest& request, SocketAddress address,
                                                     bool use_quic, bool use_tcp, AddressOptions options = {});

struct TcpTls {
    session::Socket socket;
    session::SharedTls tls;
    Bytes leftover;  // plaintext that came with the last handshake messages
};

// A TCP connection with a completed TLS client handshake, or the failure
// text ("timed out", "TLS timed out", the system's or the TLS layer's text).
boost::asio::awaitable<std::expected<TcpTls, std::string>> open_tcp_tls(const DirectRequest& request,
                                                                        SocketAddress address,
                                                                        const AddressOptions& options = {});

}  // namespace bv::lan
