#include <bv/client/link.hpp>

#include <bv/crypto/identity.hpp>
#include <bv/lan/nat_endpoint.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <system_error>
#include <utility>

namespace bv::client {

namespace asio = boost::asio;
using asio::ip::udp;

ProbeGate::Turn& ProbeGate::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        release();
        busy_ = std::move(other.busy_);
    }
    return *this;
}

void ProbeGate::Turn::release() {
    if (busy_) busy_->store(false);
    busy_.reset();
}

std::optional<ProbeGate::Turn> ProbeGate::try_enter() {
    bool expected = false;
    if (!busy_->compare_exchange_strong(expected, true)) return std::nullopt;
    return Turn(busy_);
}

std::optional<ProbeTarget> probe_target(std::span<const lan::Candidate> candidates, std::string_view controller_ip) {
    boost::system::error_code ec;
    const auto seen = asio::ip::make_address(std::string(controller_ip), ec);
    if (ec) return std::nullopt;
    const auto seen_ip = lan::canonical_address(seen);
    for (const auto& c : candidates) {
        if (c.kind != lan::CandidateKind::Srflx) continue;
        const auto address = lan::canonical_address(c.address);
        if (address.address().is_v4() && address.address() == seen_ip) return ProbeTarget(address);
    }
    return std::nullopt;
}

namespace {

void spawn(const runtime::Executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
}

lan::TransactionId random_id() {
    lan::TransactionId id;
    crypto::random_bytes(id);
    return id;
}

// The turn lives in the frame, so the gate opens when the task ends.
asio::awaitable<void> host_race(ProbeGate::Turn turn, std::vector<udp::socket> sockets, lan::SocketAddress controller,
                                lan::AgentHandle details, ProbeLog log) {
    auto racing = lan::race_probe_sockets(std::move(sockets), probe_wait, controller);
    const auto winner = co_await std::move(racing);
    if (!winner) {
        log("birthday  no probe arrived");
        co_return;
    }
    log("birthday  a probe reached port " + std::to_string(winner->local_port()) + "; listening there");
    if (auto handed = lan::hand_over_socket(details, winner); !handed) log("birthday  " + handed.error());
    (void)turn;
}

asio::awaitable<void> host_spray(ProbeGate::Turn turn, lan::IpAddress controller, lan::NatSocketPtr socket) {
    co_await lan::probe_ports(std::move(socket), controller, random_id());
    (void)turn;
}

asio::awaitable<void> controller_race(std::vector<udp::socket> sockets, lan::SocketAddress host, ProbeLog log,
                                      BirthdaySlot slot) {
    auto racing = lan::race_probe_sockets(std::move(sockets), probe_wait, host);
    auto winner = co_await std::move(racing);
    if (!winner) {
        log("birthday  no probe arrived");
        co_return;
    }
    log("birthday  a probe reached port " + std::to_string(winner->local_port()) + "; connecting from it");
    auto endpoint =
        lan::endpoint_on_nat_socket(std::move(winner), std::nullopt, std::nullopt, session::quic_transport_config());
    if (!endpoint) {
        log("birthday  " + endpoint.error().display());
        co_return;
    }
    slot.send(BirthdayRoute{std::move(*endpoint), host});
}

asio::awaitable<void> controller_wait(lan::IpAddress host, lan::TransactionId id, lan::NatSocketPtr socket,
                                      session::quic::Endpoint endpoint, ProbeLog log, BirthdaySlot slot) {
    // The waiter goes in before the first probe leaves, so that an early
    // answer is not missed.
    auto probe = socket->expect_probe(host, id);
    spawn(co_await asio::this_coro::executor, lan::probe_ports(socket, host, id));
    auto waiting = probe.receive();
    const auto heard = co_await runtime::with_timeout(probe_wait, std::move(waiting));
    // This attempt's socket has no other waiter, so clearing cannot take
    // one that replaced ours.
    socket->clear_probe();
    if (!heard || !*heard) {
        log("birthday  no answer to the probes");
        co_return;
    }
    const auto port = (**heard).port();
    log("birthday  a probe reached its port " + std::to_string(port) + "; connecting there");
    slot.send(BirthdayRoute{std::move(endpoint), lan::SocketAddress(lan::canonical_address(host), port)});
}

}  // namespace

void punch_task(runtime::Executor executor, lan::NatSocketPtr socket, std::vector<lan::SocketAddress> peers) {
    spawn(executor, lan::punch(std::move(socket), std::move(peers)));
}

void race_here_task(runtime::Executor executor, ProbeGate::Turn turn, std::vector<udp::socket> sockets,
                    ProbeTarget controller, lan::AgentHandle details, ProbeLog log) {
    spawn(executor, host_race(std::move(turn), std::move(sockets), controller.address(), std::move(details),
                              std::move(log)));
}

void probe_there_task(runtime::Executor executor, ProbeGate::Turn turn, ProbeTarget controller,
                      lan::NatSocketPtr socket) {
    spawn(executor, host_spray(std::move(turn), controller.address().address(), std::move(socket)));
}

void race_here_task(runtime::Executor executor, std::vector<udp::socket> sockets, lan::SocketAddress host,
                    ProbeLog log, BirthdaySlot slot) {
    spawn(executor, controller_race(std::move(sockets), host, std::move(log), std::move(slot)));
}

void probe_there_task(runtime::Executor executor, lan::IpAddress host, lan::TransactionId id,
                      lan::NatSocketPtr socket, session::quic::Endpoint endpoint, ProbeLog log, BirthdaySlot slot) {
    spawn(executor,
          controller_wait(host, id, std::move(socket), std::move(endpoint), std::move(log), std::move(slot)));
}

}  // namespace bv::client
