#pragma once
// The small tasks that open a path through both NATs once host and
// controller have swapped candidate lines through the link service:
// punching toward every address of the other side, and birthday probing
// when exactly one side sits behind a hard NAT (the hard side races many
// sockets toward the easy side, the easy side sprays random ports of the
// hard side's public IP). Each task is spawned on its own strand of the
// given executor and ends by itself within a few seconds; nobody waits for
// it or cancels it.
//
// How the easy controller learns the public port of a hard host's winning
// socket: the winner of a race keeps sending Binding Indications toward the
// peer under the transaction id it heard (lan::race_probe_sockets), so the
// controller's probe wait, keyed on the id of its own probes, sees the
// indication arrive from that public port.

#include <bv/crypto/identity.hpp>
#include <bv/crypto/signed.hpp>
#include <bv/lan/address.hpp>
#include <bv/lan/agent.hpp>
#include <bv/lan/candidate_lines.hpp>
#include <bv/lan/hole_punch.hpp>
#include <bv/lan/nat_socket.hpp>
#include <bv/lan/stun.hpp>
#include <bv/lan/timeline.hpp>
#include <bv/register/http.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/quic/endpoint.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::client {

// How long a race waits for a winner, and the controller for the answering
// indication.
inline constexpr std::chrono::seconds probe_wait{5};

// Where a task's "birthday  " texts go; copied into the task.
using ProbeLog = std::function<void(const std::string&)>;

// What birthday probing gives the controller: a client endpoint and the
// host address to connect to from it.
struct BirthdayRoute {
    session::quic::Endpoint endpoint;
    lan::SocketAddress address;
};
// A task that finds nothing drops the sender, so the receiver sees nothing.
using BirthdaySlot = runtime::OneShot<BirthdayRoute>::Sender;
using BirthdayResult = runtime::OneShot<BirthdayRoute>::Receiver;

// This computer's candidate lines for a socket on `port`: "host" lines for
// its announced addresses, "srflx" for what STUN found, and "nat hard" when
// STUN found a hard NAT. Both the host's answer and the controller's request
// send these.
std::vector<std::string> own_candidate_lines(std::uint16_t port, const std::optional<lan::StunDiscovery>& discovery);

// The host's addresses that may still answer when both computers sit
// behind hard NATs, where neither side can open a mapping toward the other:
// all of them when both go out through the same public IPv4 address (one
// NAT, whose private addresses may reach each other); else only the IPv6
// ones, which the IPv4 verdict does not cover.
std::vector<lan::SocketAddress> past_two_hard_nats(std::vector<lan::SocketAddress> addresses,
                                                   const lan::IpAddress& public_here,
                                                   const std::optional<lan::SocketAddress>& public_there);

// ---------------------------------------------------------------------------
// The host's side, started by the line task for an answered offer.

// Birthday probing sets of a host: a race holds up to 256 sockets and a
// spray sends 2048 datagrams, so offers that come close together must not
// stack them without bound. Every qualifying offer gets a turn, so a
// controller that tries again at once is probed for like the first one;
// when `capacity` turns are out, the oldest is stopped (its task ends at its
// next burst or within 100 ms of its race) to make room. The line task
// keeps one gate for the host; each turn moves into its probe task and
// leaves the gate when that task ends.
class ProbeGate {
public:
    static constexpr std::size_t default_capacity = 2;

    class Turn {
    public:
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }

        // True once a newer turn has taken this one's place.
        bool stopped() const { return flag_ && flag_->load(); }
        // The same question for a task that outlives this object's moves.
        std::function<bool()> stop_question() const;

    private:
        friend class ProbeGate;
        struct State;
        Turn(std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> flag)
            : state_(std::move(state)), flag_(std::move(flag)) {}
        void release();
        std::shared_ptr<State> state_;
        std::shared_ptr<std::atomic<bool>> flag_;
    };

    explicit ProbeGate(std::size_t capacity = default_capacity);
    Turn enter();
    // Turns out and not stopped.
    std::size_t held() const;

private:
    std::shared_ptr<Turn::State> state_;
};

// The controller's public IPv4 address as birthday probing may aim at it:
// the first "srflx" IPv4 candidate of the offer whose IP is the one the
// server saw the controller connect from (the offer's "controller_ip").
// The candidate lines come from the controller unchecked, so probing never
// goes toward any other address they name.
class ProbeTarget {
public:
    const lan::SocketAddress& address() const { return address_; }

private:
    friend std::optional<ProbeTarget> probe_target(std::span<const lan::Candidate>, std::string_view);
    explicit ProbeTarget(lan::SocketAddress address) : address_(std::move(address)) {}
    lan::SocketAddress address_;
};

// None when no such candidate exists or `controller_ip` is no IP address.
std::optional<ProbeTarget> probe_target(std::span<const lan::Candidate> candidates, std::string_view controller_ip);

// Both sides: five bursts 200 ms apart of one Binding Indication to every
// address; nothing is logged.
void punch_task(runtime::Executor executor, lan::NatSocketPtr socket, std::vector<lan::SocketAddress> peers);

// Host behind the hard NAT: races `sockets` toward the controller for 5 s
// and hands the winner to the agent, which accepts the controller on it.
// Logs "birthday  no probe arrived", "birthday  a probe reached port {};
// listening there" and "birthday  {}" with the hand-over's error.
void race_here_task(runtime::Executor executor, ProbeGate::Turn turn, std::vector<boost::asio::ip::udp::socket> sockets,
                    ProbeTarget controller, lan::AgentHandle details, ProbeLog log, lan::Timeline timeline = {});

// Host with an easy NAT, controller behind a hard one: sprays the
// controller's public IP from the agent's socket for about 4 s, answering
// the controller's probes that reach that socket meanwhile; logs nothing.
void probe_there_task(runtime::Executor executor, ProbeGate::Turn turn, ProbeTarget controller,
                      lan::NatSocketPtr socket, lan::Timeline timeline = {});

// ---------------------------------------------------------------------------
// The controller's side, started by its connection through the link service.

// Controller behind the hard NAT: races `sockets` toward the host's public
// address for 5 s; a winner becomes a client endpoint, sent with that
// address into `slot`. Logs "birthday  no probe arrived", "birthday  a probe
// reached port {}; connecting from it" or "birthday  {}" with the endpoint's
// error.
void race_here_task(runtime::Executor executor, std::vector<boost::asio::ip::udp::socket> sockets,
                    lan::SocketAddress host, ProbeLog log, BirthdaySlot slot, lan::Timeline timeline = {});

// Controller with an easy NAT, host behind a hard one: sprays the host's IP
// under `id` and waits up to 5 s for an indication from that IP carrying
// `id`; its source address goes with `endpoint` into `slot`. Logs "birthday
// a probe reached its port {}; connecting there" or "birthday  no answer to
// the probes".
void probe_there_task(runtime::Executor executor, lan::IpAddress host, lan::TransactionId id,
                      lan::NatSocketPtr socket, session::quic::Endpoint endpoint, ProbeLog log, BirthdaySlot slot,
                      lan::Timeline timeline = {});

// ---------------------------------------------------------------------------
// The controller's connection through the link service.

// A prepared path to a host behind NAT; the caller makes the QUIC
// connection attempts on it.
struct LinkRoute {
    // Present when birthday probing runs from either side.
    std::optional<BirthdayResult> birthday;
    // The host's addresses this route's socket can reach, in the host's
    // order; with hard NATs on both sides only those past_two_hard_nats
    // keeps, which may be none: then nothing was started and no attempt
    // can be made.
    std::vector<lan::SocketAddress> addresses;
    lan::NatSocketPtr socket;
    session::quic::Endpoint endpoint;  // client only, on `socket`
    // The key the host must present is its identity_key.
    crypto::VerifiedBinding binding;
};

struct LinkOptions {
    // The two public STUN servers unless a test stands in for them.
    std::vector<std::string> stun_servers = lan::default_stun_servers();
    std::chrono::steady_clock::duration limit = reg::connect_limit;
    // Where the sockets and the probe tasks live.
    runtime::Executor executor = runtime::shared_runtime().executor();
    // For a benchmark: "stun", "stun done", "probe sockets <n>", "relay",
    // "reply" and the probe tasks' marks.
    lan::Timeline timeline;
};

// Opens this attempt's socket, learns its public address, sends its
// candidate lines in a signed POST "/api/connect" and checks the host's
// answer and its binding under `root_key`; then starts punching and, when
// one side is behind a hard NAT, birthday probing. `server` and `identity`
// are borrowed until the result comes. The failure is a text to show.
// Dropping the call leaves the tasks it started to end on their own.
boost::asio::awaitable<std::expected<LinkRoute, std::string>> connect_via_link(
    ProbeLog log, const reg::ServerConnection& server, const crypto::DeviceIdentity& identity,
    crypto::PublicKey root_key, std::uint32_t partner_id, LinkOptions options = {});

}  // namespace bv::client
