#include <bv/client/link/link.hpp>

#include "binding_check.hpp"

#include <bv/client/host/host_shared.hpp>

#include <bv/base/bytes.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/lan/nat_endpoint.hpp>
#include <bv/register/api.hpp>
#include <bv/register/error.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace bv::client {

namespace asio = boost::asio;
using asio::ip::udp;

struct ProbeGate::Turn::State {
    std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<std::shared_ptr<std::atomic<bool>>> held;  // oldest first
};

ProbeGate::Turn& ProbeGate::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        flag_ = std::move(other.flag_);
    }
    return *this;
}

std::function<bool()> ProbeGate::Turn::stop_question() const {
    return [flag = flag_] { return flag && flag->load(); };
}

void ProbeGate::Turn::release() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->held, flag_);
    }
    state_.reset();
    flag_.reset();
}

ProbeGate::ProbeGate(std::size_t capacity) : state_(std::make_shared<Turn::State>()) {
    state_->capacity = std::max<std::size_t>(capacity, 1);
}

ProbeGate::Turn ProbeGate::enter() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(state_->mutex);
    while (state_->held.size() >= state_->capacity) {
        state_->held.front()->store(true);
        state_->held.pop_front();
    }
    state_->held.push_back(flag);
    return Turn(state_, std::move(flag));
}

std::size_t ProbeGate::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held.size();
}

std::vector<std::string> own_candidate_lines(std::uint16_t port, const std::optional<lan::StunDiscovery>& discovery) {
    std::vector<lan::IpAddress> ips;
    for (const auto& text : reg::local_addresses()) {
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(text, ec);
        if (!ec) ips.push_back(ip);
    }
    std::optional<lan::SocketAddress> mapped;
    if (discovery) mapped = discovery->mapped;
    auto lines = lan::format_candidates(ips, port, mapped);
    if (discovery && discovery->hard_nat) lines = lan::mark_nat_hard(std::move(lines));
    return lines;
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

std::vector<lan::SocketAddress> past_two_hard_nats(std::vector<lan::SocketAddress> addresses,
                                                   const lan::IpAddress& public_here,
                                                   const std::optional<lan::SocketAddress>& public_there) {
    const bool one_nat =
        public_there && lan::canonical_address(public_there->address()) == lan::canonical_address(public_here);
    if (one_nat) return addresses;
    std::erase_if(addresses, [](const auto& a) { return !lan::canonical_address(a.address()).is_v6(); });
    return addresses;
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

// The turn lives in the frame, so it leaves the gate when the task ends.
asio::awaitable<void> host_race(ProbeGate::Turn turn, std::vector<udp::socket> sockets, lan::SocketAddress controller,
                                lan::AgentHandle details, ProbeLog log, lan::Timeline timeline) {
    lan::ProbeHooks hooks{timeline, turn.stop_question()};
    auto racing = lan::race_probe_sockets(std::move(sockets), probe_wait, controller, std::move(hooks));
    const auto winner = co_await std::move(racing);
    if (!winner) {
        log(turn.stopped() ? "birthday  stopped for a newer offer" : "birthday  no probe arrived");
        co_return;
    }
    log("birthday  a probe reached port " + std::to_string(winner->local_port()) + "; listening there");
    if (auto handed = lan::hand_over_socket(details, winner); !handed) log("birthday  " + handed.error());
    lan::mark(timeline, "handed over");
}

asio::awaitable<void> host_spray(ProbeGate::Turn turn, lan::IpAddress controller, lan::NatSocketPtr socket,
                                 lan::Timeline timeline) {
    // The controller's probe sockets open their mappings only once the
    // answer has come back through the server, after the first burst has
    // left; a probe of theirs that this burst let in is answered.
    const auto answering = socket->answer_probes(controller, timeline);
    lan::ProbeHooks hooks{std::move(timeline), turn.stop_question()};
    co_await lan::probe_ports(std::move(socket), controller, random_id(), std::move(hooks));
}

asio::awaitable<void> controller_race(std::vector<udp::socket> sockets, lan::SocketAddress host, ProbeLog log,
                                      BirthdaySlot slot, lan::Timeline timeline) {
    lan::ProbeHooks hooks{timeline, {}};
    auto racing = lan::race_probe_sockets(std::move(sockets), probe_wait, host, std::move(hooks));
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
                                      session::quic::Endpoint endpoint, ProbeLog log, BirthdaySlot slot,
                                      lan::Timeline timeline) {
    // The waiter goes in before the first probe leaves, so that an early
    // answer is not missed.
    auto probe = socket->expect_probe(host, id);
    lan::ProbeHooks hooks{timeline, {}};
    const auto executor = co_await asio::this_coro::executor;
    spawn(executor, lan::probe_ports(socket, host, id, std::move(hooks)));
    auto waiting = probe.receive();
    const auto heard = co_await runtime::with_timeout(probe_wait, std::move(waiting));
    // This attempt's socket has no other waiter, so clearing cannot take
    // one that replaced ours.
    socket->clear_probe();
    if (!heard || !*heard) {
        lan::mark(timeline, "answer none");
        log("birthday  no answer to the probes");
        co_return;
    }
    const auto port = (**heard).port();
    lan::mark(timeline, [&] { return "answer from " + std::to_string(port); });
    log("birthday  a probe reached its port " + std::to_string(port) + "; connecting there");
    slot.send(BirthdayRoute{std::move(endpoint), lan::SocketAddress(lan::canonical_address(host), port)});
}

}  // namespace

void punch_task(runtime::Executor executor, lan::NatSocketPtr socket, std::vector<lan::SocketAddress> peers) {
    spawn(executor, lan::punch(std::move(socket), std::move(peers)));
}

void race_here_task(runtime::Executor executor, ProbeGate::Turn turn, std::vector<udp::socket> sockets,
                    ProbeTarget controller, lan::AgentHandle details, ProbeLog log, lan::Timeline timeline) {
    spawn(executor, host_race(std::move(turn), std::move(sockets), controller.address(), std::move(details),
                              std::move(log), std::move(timeline)));
}

void probe_there_task(runtime::Executor executor, ProbeGate::Turn turn, ProbeTarget controller,
                      lan::NatSocketPtr socket, lan::Timeline timeline) {
    spawn(executor, host_spray(std::move(turn), controller.address().address(), std::move(socket),
                               std::move(timeline)));
}

void race_here_task(runtime::Executor executor, std::vector<udp::socket> sockets, lan::SocketAddress host,
                    ProbeLog log, BirthdaySlot slot, lan::Timeline timeline) {
    spawn(executor, controller_race(std::move(sockets), host, std::move(log), std::move(slot), std::move(timeline)));
}

void probe_there_task(runtime::Executor executor, lan::IpAddress host, lan::TransactionId id,
                      lan::NatSocketPtr socket, session::quic::Endpoint endpoint, ProbeLog log, BirthdaySlot slot,
                      lan::Timeline timeline) {
    spawn(executor, controller_wait(host, id, std::move(socket), std::move(endpoint), std::move(log),
                                    std::move(slot), std::move(timeline)));
}

namespace {

// ["a", "b"]: our own lines, which hold no quote.
std::string quoted_list(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (const auto& l : lines) out += (out.size() > 1 ? ", \"" : "\"") + l + "\"";
    return out + "]";
}

std::string address_list(const std::vector<lan::SocketAddress>& addresses) {
    std::string out = "[";
    for (const auto& a : addresses) out += (out.size() > 1 ? ", " : "") + lan::socket_address_text(a);
    return out + "]";
}

std::string session_id() {
    std::array<std::uint8_t, 16> bytes;
    crypto::random_bytes(bytes);
    return base::to_hex(base::ByteView(bytes.data(), bytes.size()));
}

std::string link_failure(const reg::RegisterError& error) {
    return "the link service: " + error.display();
}

}  // namespace

// (GCC 12 at -O1 pairs the coroutine frame's aligned allocation with its
// class operator delete here and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<LinkRoute, std::string>> connect_via_link(ProbeLog log,
                                                                        const reg::ServerConnection& server,
                                                                        const crypto::DeviceIdentity& identity,
                                                                        crypto::PublicKey root_key,
                                                                        std::uint32_t partner_id,
                                                                        LinkOptions options) {
    using Result = std::expected<LinkRoute, std::string>;
    const auto executor = options.executor;
    auto bound = lan::bind_nat_socket(executor);
    if (!bound) co_return Result(std::unexpect, bound.error().message());
    auto socket = std::move(*bound);
    auto endpoint =
        lan::endpoint_on_nat_socket(socket, std::nullopt, std::nullopt, session::quic_transport_config());
    if (!endpoint) co_return Result(std::unexpect, endpoint.error().display());

    // A failing STUN step only leaves the lines without a public address.
    const auto& timeline = options.timeline;
    std::optional<lan::StunDiscovery> discovery;
    lan::mark(timeline, "stun");
    {
        auto asking = lan::stun_discover(socket, options.stun_servers);
        auto found = co_await std::move(asking);
        if (found) discovery = *found;
    }
    const bool hard_here = discovery && discovery->hard_nat;
    lan::mark(timeline, "stun done");
    const auto lines = own_candidate_lines(socket->local_port(), discovery);
    log("offer     our candidates " + quoted_list(lines));

    std::vector<udp::socket> probe_sockets;
    if (hard_here) {
        auto opened = lan::open_probe_sockets(executor);
        if (opened)
            probe_sockets = std::move(*opened);
        else
            log("birthday  no sockets: " + opened.error().message());
        lan::mark(timeline, [&] { return "probe sockets " + std::to_string(probe_sockets.size()); });
    }

    reg::ConnectRequest request{unix_ms_now(), partner_id, lines, session_id()};
    lan::mark(timeline, "relay");
    auto posting = reg::post_signed<reg::ConnectReply>(reg::encode_connect_request(request), server, identity,
                                                       "/api/connect", options.limit);
    const auto reply = co_await std::move(posting);
    lan::mark(timeline, "reply");
    if (!reply) co_return Result(std::unexpect, link_failure(reply.error()));
    if (reply->session != request.session || reply->partner_id != partner_id)
        co_return Result(std::unexpect, link_failure(reg::RegisterError::unexpected()));
    auto binding = detail::check_binding(reply->binding, root_key, partner_id);
    if (!binding) co_return Result(std::unexpect, std::string("the link service's binding for this computer does not check"));

    const auto candidates = lan::parse_candidates(reply->candidates);
    std::vector<lan::SocketAddress> addresses;
    for (const auto& c : candidates)
        if (socket->can_reach(c.address)) addresses.push_back(c.address);
    log("answer    its candidates " + address_list(addresses));
    if (addresses.empty())
        co_return Result(std::unexpect, std::string("the computer gave no address this computer can reach"));

    const bool hard_there = lan::has_nat_hard(reply->candidates);
    std::optional<lan::SocketAddress> public_there;
    for (const auto& c : candidates)
        if (c.kind == lan::CandidateKind::Srflx && c.address.address().is_v4()) {
            public_there = c.address;
            break;
        }
    if (hard_here && hard_there) {
        log("birthday  hard NAT on both sides: cannot meet");
        addresses = past_two_hard_nats(std::move(addresses), discovery->mapped.address(), public_there);
        // Nothing is started for a route without an address; the caller
        // fails it at once.
        if (addresses.empty())
            co_return LinkRoute{std::nullopt, {}, std::move(socket), std::move(*endpoint), binding->verified};
    }

    punch_task(executor, socket, addresses);

    std::optional<BirthdayResult> birthday;
    if (hard_here && hard_there) {
        // no probing: the probe sockets close with this frame
    } else if (hard_here && public_there && !probe_sockets.empty()) {
        log("birthday  hard NAT here: " + std::to_string(probe_sockets.size()) + " sockets toward " +
            lan::socket_address_text(*public_there));
        auto [slot, result] = runtime::OneShot<BirthdayRoute>::make(executor);
        birthday.emplace(std::move(result));
        race_here_task(executor, std::move(probe_sockets), *public_there, std::move(log), std::move(slot), timeline);
    } else if (!hard_here && hard_there && public_there && socket->can_reach(*public_there)) {
        log("birthday  hard NAT there: probing " + public_there->address().to_string());
        auto [slot, result] = runtime::OneShot<BirthdayRoute>::make(executor);
        birthday.emplace(std::move(result));
        probe_there_task(executor, public_there->address(), random_id(), socket, *endpoint, std::move(log),
                         std::move(slot), timeline);
    }
    co_return LinkRoute{std::move(birthday), std::move(addresses), std::move(socket), std::move(*endpoint),
                        binding->verified};
}

#pragma GCC diagnostic pop

}  // namespace bv::client
