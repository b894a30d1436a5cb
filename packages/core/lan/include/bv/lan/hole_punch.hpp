#pragma once
// The traffic that opens a path through both NATs: punching bursts toward
// every offered address, and birthday probing when one side's NAT maps each
// destination to a new public port.

#include <bv/lan/nat_socket.hpp>
#include <bv/lan/timeline.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace bv::lan {

inline constexpr std::size_t max_probe_sockets = 256;

// What a caller may hang on birthday probing: marks for a benchmark, and a
// question asked before each burst of a spray and at least every 100 ms of
// a race, whose true ends it early.
struct ProbeHooks {
    Timeline timeline;
    std::function<bool()> stopped;
};

// 5 bursts 200 ms apart of one Binding Indication to every peer address, with
// a fresh transaction id.
boost::asio::awaitable<void> punch(NatSocketPtr socket, std::vector<SocketAddress> peers);
boost::asio::awaitable<void> punch_rounds(NatSocketPtr socket, std::vector<SocketAddress> peers, TransactionId id);

// The easy side of birthday probing: 32 bursts 125 ms apart of 64 Binding
// Indications carrying `id`, each to a random port from 1024 up of `peer`.
// Marks "spray <n>" as burst n leaves.
boost::asio::awaitable<void> probe_ports(NatSocketPtr socket, IpAddress peer, TransactionId id,
                                         ProbeHooks hooks = {});
// The port one random draw aims at: 1024 + (r mod 64512).
constexpr std::uint16_t probe_port(std::uint16_t r) { return std::uint16_t(1024 + r % 64512); }

// Up to `limit` (at most 256) UDP sockets on 0.0.0.0 with system-chosen
// ports. A bind failure ends the opening early; it is returned only when no
// socket could be opened.
SocketResult<std::vector<boost::asio::ip::udp::socket>> open_probe_sockets(runtime::Executor executor,
                                                                            std::size_t limit = max_probe_sockets);

struct ProbeHeard {
    boost::asio::ip::udp::socket socket;
    TransactionId id;  // the peer's, as it arrived
};

// One probe socket: sends `indication` to `peer` every 200 ms and listens
// for a STUN message from the peer's IP (any port). Nothing on a receive
// error.
boost::asio::awaitable<std::optional<ProbeHeard>> send_probes(boost::asio::ip::udp::socket socket,
                                                              SocketAddress peer, StunHeader indication);

// The hard side of birthday probing: every socket probes `peer`; the first
// one that hears it becomes a NatSocket, which keeps punching toward `peer`
// with the id it heard. Null when none heard anything before `deadline`.
// Marks "race <n> sockets" once every socket's task is started and
// "race won <port>" or "race none".
boost::asio::awaitable<NatSocketPtr> race_probe_sockets(std::vector<boost::asio::ip::udp::socket> sockets,
                                                        std::chrono::steady_clock::duration deadline,
                                                        SocketAddress peer, ProbeHooks hooks = {});

}  // namespace bv::lan
