#include <bv/lan/controller_connect.hpp>

#include <bv/crypto/tls.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace bv::lan {

namespace asio = boost::asio;
using asio::awaitable;
namespace quic = session::quic;

namespace {

std::string tls_error_text(const crypto::HandshakeError& error) {
    return error.kind() == crypto::HandshakeError::Kind::Tls ? error.tls_text() : error.display();
}

// The controller's TLS client settings with a new device-certificate
// verifier; the failure as its text.
std::expected<crypto::TlsConfig, std::string> client_settings(const DirectRequest& request) {
    auto config = crypto::client_tls_config(*request.identity, crypto::new_device_cert_verifier());
    if (!config) return std::unexpected(tls_error_text(config.error()));
    return std::move(*config);
}

std::expected<quic::ClientConfig, std::string> quic_client_config(const DirectRequest& request) {
    auto tls = client_settings(request);
    if (!tls) return std::unexpected(tls.error());
    return quic::ClientConfig{std::move(*tls), session::quic_transport_config()};
}

CandidateClass ipv4_class(const boost::asio::ip::address_v4& address) {
    const auto b = address.to_bytes();
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return 0;
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return 1;
    return 3;
}

// Reports an attempt that ends without its result (it threw, or was
// aborted before or while it ran) as Abnormal, so the race's count holds.
class AttemptEnd {
public:
    explicit AttemptEnd(std::shared_ptr<runtime::BoundedQueue<CandidateAttempts::Event>> events)
        : events_(std::move(events)) {}
    AttemptEnd(AttemptEnd&& other) noexcept : events_(std::move(other.events_)) {}
    AttemptEnd& operator=(AttemptEnd&&) = delete;
    ~AttemptEnd() {
        if (events_) events_->try_send(CandidateAttempts::Abnormal{});
    }
    void report(AttemptResult result) {
        auto events = std::move(events_);
        events->try_send(std::move(result));
    }

private:
    std::shared_ptr<runtime::BoundedQueue<CandidateAttempts::Event>> events_;
};

awaitable<void> run_attempt(awaitable<AttemptResult> attempt, AttemptEnd end) {
    auto result = co_await std::move(attempt);
    end.report(std::move(result));
}

awaitable<void> watch_late(LateCandidate late, std::shared_ptr<runtime::BoundedQueue<CandidateAttempts::Event>> events) {
    auto address = co_await late.receive();
    events->try_send(CandidateAttempts::Late{std::move(address)});
}

std::string whole_seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

session::Socket::endpoint_type tcp_address(const SocketAddress& address) { return {address.address(), address.port()}; }

// A QUIC connection from an endpoint of its own (which the connection keeps
// in use), or the failure text.
awaitable<std::variant<std::string, quic::Connection>> open_quic(const DirectRequest& request, SocketAddress address,
                                                                 std::chrono::milliseconds limit) {
    auto config = quic_client_config(request);
    if (!config) co_return config.error();
    const auto any = address.address().is_v4() ? IpAddress(boost::asio::ip::address_v4::any())
                                               : IpAddress(boost::asio::ip::address_v6::any());
    auto socket = quic::PlainUdpSocket::bind(co_await asio::this_coro::executor, SocketAddress(any, 0));
    if (!socket) co_return socket.error().message();
    auto endpoint =
        quic::Endpoint::create(*socket, quic::EndpointConfig{std::nullopt, std::nullopt, config->transport, {}});
    if (!endpoint) co_return endpoint.error().display();
    auto connecting = endpoint->connect(address, *config);
    if (!connecting) co_return connecting.error().display();
    auto established = co_await runtime::with_timeout(limit, connecting->established());
    if (!established) co_return std::string("timed out");
    if (!*established) co_return established->error().display();
    co_return std::move(**established);
}

// The agent's address goes with an outcome that reached it, canonical, so
// an IPv4 agent reached over a dual-stack socket reads as plain IPv4.
DirectResult with_address(DirectResult result, const SocketAddress& address) {
    if (result) result->address = canonical_address(address);
    return result;
}

}  // namespace

CandidateClass sort_candidates_key(const IpAddress& address) {
    if (address.is_v4()) return ipv4_class(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return ipv4_class(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto first = v6.to_bytes()[0];
    if (first >= 0x20 && first <= 0x3F) return 2;
    return 3;
}

std::vector<SocketAddress> sort_candidates(std::vector<SocketAddress> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const SocketAddress& a, const SocketAddress& b) {
        return sort_candidates_key(a.address()) < sort_candidates_key(b.address());
    });
    return candidates;
}

awaitable<AttemptResult> try_candidate(AttemptContext context, SocketAddress address, std::chrono::milliseconds delay) {
    AttemptResult result{address, std::nullopt, {}};
    if (delay > std::chrono::milliseconds::zero()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (context.on_attempt) context.on_attempt(address, delay);
    auto connecting = context.endpoint.connect(address, *context.config);
    if (!connecting) {
        result.error = connecting.error().display();
        co_return result;
    }
    auto established = co_await connecting->established();
    if (!established)
        result.error = established.error().display();
    else
        result.connection.emplace(std::move(*established));
    co_return result;
}

// ---------------------------------------------------------------------------

CandidateAttempts::CandidateAttempts(runtime::Executor executor)
    : events_(std::make_shared<Queue>(executor, std::numeric_limits<std::size_t>::max())), tasks_(executor) {}

CandidateAttempts::~CandidateAttempts() { tasks_.abort(); }

void CandidateAttempts::spawn(awaitable<AttemptResult> attempt) {
    ++running_;
    tasks_.spawn(run_attempt(std::move(attempt), AttemptEnd(events_)));
}

void CandidateAttempts::watch(LateCandidate late) { tasks_.spawn(watch_late(std::move(late), events_)); }

awaitable<std::optional<CandidateAttempts::Event>> CandidateAttempts::next() {
    auto events = events_;
    auto event = co_await events->receive();
    if (event && !std::holds_alternative<Late>(*event) && running_ > 0) --running_;
    co_return event;
}

awaitable<RaceOutcome> race_candidates(CandidateAttempts& attempts, std::optional<LateCandidate> late,
                                       std::string& last_error, const AttemptContext& context,
                                       net::Instant deadline) {
    bool late_done = !late;
    if (late) attempts.watch(std::move(*late));
    for (;;) {
        // No attempt left and no late candidate to wait for.
        if (attempts.running() == 0 && late_done) co_return RaceAllFailed{};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return RaceTimedOut{};
        auto next = co_await runtime::with_timeout(deadline - now, attempts.next());
        if (!next) co_return RaceTimedOut{};
        // The queue is never closed while the attempts live.
        if (!*next) co_return RaceAllFailed{};
        auto& event = **next;
        if (auto* result = std::get_if<AttemptResult>(&event)) {
            if (result->connection) co_return RaceWon{result->address, std::move(*result->connection)};
            last_error = socket_address_text(result->address) + ": " + result->error;
        } else if (auto* arrived = std::get_if<CandidateAttempts::Late>(&event)) {
            late_done = true;
            // Tried at once, not sorted in; the deadline stays.
            if (arrived->address)
                attempts.spawn(try_candidate(context, *arrived->address, std::chrono::milliseconds::zero()));
        }
        // An Abnormal attempt is skipped.
    }
}

awaitable<DirectResult> connect_candidates(const DirectRequest& request, quic::Endpoint endpoint,
                                           std::vector<SocketAddress> candidates, std::optional<LateCandidate> late,
                                           CandidateRaceOptions options) {
    auto tls = client_settings(request);
    if (!tls) co_return std::unexpected(DirectConnectError{DirectConnectError::Tls{tls.error()}});
    AttemptContext context{std::move(endpoint),
                           std::make_shared<const quic::ClientConfig>(
                               quic::ClientConfig{std::move(*tls), session::quic_transport_config()}),
                           options.on_attempt};

    CandidateAttempts attempts(co_await asio::this_coro::executor);
    std::string last_error = "no candidate";
    mark(options.timeline, "quic race");
    const auto sorted = sort_candidates(std::move(candidates));
    for (std::size_t i = 0; i < sorted.size(); ++i)
        attempts.spawn(try_candidate(context, sorted[i], options.stagger * static_cast<int>(i)));

    const auto limit = late ? options.limit + options.late_extension : options.limit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto racing = race_candidates(attempts, std::move(late), last_error, context, deadline);
    auto outcome = co_await std::move(racing);
    attempts.abort();

    if (auto* won = std::get_if<RaceWon>(&outcome)) {
        mark(options.timeline, "quic connected");
        auto starting = connect_quic(request, std::move(won->connection));
        co_return with_address(co_await std::move(starting), won->address);
    }
    if (std::holds_alternative<RaceAllFailed>(outcome))
        co_return std::unexpected(DirectConnectError{DirectConnectError::Connect{"QUIC: " + last_error}});
    co_return std::unexpected(DirectConnectError{DirectConnectError::Connect{
        "QUIC: no candidate answered within " + whole_seconds(limit) + " s (" + last_error + ")"}});
}

// ---------------------------------------------------------------------------

awaitable<std::expected<TcpTls, std::string>> open_tcp_tls(const DirectRequest& request, SocketAddress address,
                                                           const AddressOptions& options) {
    session::Socket socket(co_await asio::this_coro::executor);
    auto connected = co_await runtime::with_timeout(
        options.tcp_connect_limit, socket.async_connect(tcp_address(address), asio::as_tuple(asio::use_awaitable)));
    if (!connected) co_return std::unexpected(std::string("timed out"));
    if (auto [error] = *connected; error) co_return std::unexpected(error.message());
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);

    auto settings = client_settings(request);
    if (!settings) co_return std::unexpected(settings.error());
    auto tls = crypto::build_client_tls(std::move(*settings));
    if (!tls) co_return std::unexpected(tls_error_text(tls.error()));
    auto handshake = co_await runtime::with_timeout(options.tls_limit, session::drive_tls_handshake(socket, *tls));
    if (!handshake) co_return std::unexpected(std::string("TLS timed out"));
    if (!*handshake) co_return std::unexpected(handshake->error().display());
    co_return TcpTls{std::move(socket), std::move(*tls), std::move(**handshake)};
}

awaitable<DirectResult> connect_address(const DirectRequest& request, SocketAddress address, bool use_quic,
                                        bool use_tcp, AddressOptions options) {
    std::string last_error = "no transport tried";
    if (use_quic) {
        auto opening = open_quic(request, address, options.quic_limit);
        auto failure = co_await std::move(opening);
        if (auto* connection = std::get_if<quic::Connection>(&failure)) {
            auto starting = connect_quic(request, std::move(*connection));
            co_return with_address(co_await std::move(starting), address);
        }
        last_error = "QUIC: " + std::get<std::string>(failure);
        if (use_tcp && options.on_quic_failed) options.on_quic_failed(last_error);
    }
    if (use_tcp) {
        auto opened = co_await open_tcp_tls(request, address, options);
        if (opened) {
            auto starting = connect_tcp(request, std::move(opened->socket), std::move(opened->tls),
                                        std::move(opened->leftover));
            co_return with_address(co_await std::move(starting), address);
        }
        last_error = last_error + "; TCP: " + opened.error();
    }
    co_return std::unexpected(DirectConnectError{DirectConnectError::Connect{std::move(last_error)}});
}

}  // namespace bv::lan
