// One side of a connection through the server, run behind a NAT: the host
// answering an offer, or the controller sending its connect request. It
// binds its NatSocket, asks the STUN servers for its public address, swaps
// candidate lines with whoever drives it (standing in for the server),
// punches or probes as its NAT and the peer's call for, opens a QUIC
// connection with device certificates and the session ALPN, and sends a
// few bytes across, which the host echoes.
//
//   bv_lan_nat_peer --role host|controller --stun HOST:PORT [--stun HOST:PORT]
//                   [--wait-ms N]
//
// Standard output, one line each:
//   identity <hex>              this side's identity key, first
//   candidate <line>            this side's candidate lines, then
//   candidates end
//   log <text>                  what the host and controller services log
//   outcome connected <remote address> alpn <version> peer <hex>
//   outcome failed <reason>     last
// Standard input: the peer's lines in the same "candidate" form, ending with
// "candidates end" (the host reads the offer before it asks STUN, as it
// only does so when an offer comes).

#include <bv/base/bytes.hpp>
#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/lan/address.hpp>
#include <bv/lan/candidate_lines.hpp>
#include <bv/lan/hole_punch.hpp>
#include <bv/lan/controller_connect.hpp>
#include <bv/lan/nat_endpoint.hpp>
#include <bv/lan/nat_socket.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace bv;
using namespace bv::lan;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace quic = bv::session::quic;
using Clock = std::chrono::steady_clock;

// Both services give birthday probing and the probe wait 5 s.
constexpr auto probe_deadline = 5s;
constexpr std::string_view message = "across both NATs, with device certificates";

// Accepting tasks may report while the main flow does.
void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}
void log(const std::string& text) { say("log " + text); }

[[noreturn]] void fail(const std::string& reason) {
    say("outcome failed " + reason);
    std::exit(1);
}

std::string key_hex(const crypto::PublicKey& key) { return base::to_hex(base::ByteView(key.data(), key.size())); }

struct Options {
    bool host = false;
    std::vector<std::string> stun;
    std::chrono::milliseconds wait{20'000};
};

Options parse_options(int argc, char** argv) {
    Options o;
    bool role = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--role" && (value == "host" || value == "controller")) {
            o.host = value == "host";
            role = true;
        } else if (name == "--stun") {
            o.stun.push_back(value);
        } else if (name == "--wait-ms") {
            o.wait = std::chrono::milliseconds(std::stoll(value));
        } else {
            fail("unknown option " + std::string(name));
        }
    }
    if (!role || o.stun.empty() || argc % 2 == 0) fail("usage: --role host|controller --stun HOST:PORT ...");
    return o;
}

// The peer's lines as the server would relay them.
std::vector<std::string> read_peer_lines() {
    std::vector<std::string> lines;
    std::string line;
    constexpr std::string_view prefix = "candidate ";
    while (std::getline(std::cin, line) && line != "candidates end")
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
}

void print_own_lines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) say("candidate " + l);
    say("candidates end");
}

// What this side offers: its interface addresses with its port, its public
// address, and when it sits behind a hard NAT the first 15 lines and the
// marker.
std::vector<std::string> own_lines(const std::optional<StunDiscovery>& discovery, std::uint16_t port) {
    const auto local = local_addresses();
    std::optional<SocketAddress> mapped;
    if (discovery) mapped = discovery->mapped;
    auto lines = format_candidates(local, port, mapped);
    if (discovery && discovery->hard_nat) lines = mark_nat_hard(std::move(lines));
    return lines;
}

struct PeerLines {
    std::vector<Candidate> candidates;
    bool hard = false;
    std::optional<SocketAddress> reflexive_v4;
};

PeerLines read_peer() {
    const auto lines = read_peer_lines();
    PeerLines peer{parse_candidates(lines), has_nat_hard(lines), std::nullopt};
    for (const auto& c : peer.candidates)
        if (c.kind == CandidateKind::Srflx && c.address.address().is_v4()) {
            peer.reflexive_v4 = c.address;
            break;
        }
    return peer;
}

std::optional<StunDiscovery> discover(runtime::Runtime& rt, const NatSocketPtr& socket, const Options& o) {
    auto found = rt.block_on(stun_discover(socket, o.stun));
    if (!found) {
        log("stun      " + found.error().display());
        return std::nullopt;
    }
    log(std::string("stun      mapped ") + socket_address_text(found->mapped) + (found->hard_nat ? " hard" : " easy"));
    return *found;
}

// A QUIC endpoint with the transport parameters of direct sessions (their
// keep-alive also keeps the NAT mappings open): accepting for the host,
// connecting for the controller.
quic::QuicResult<quic::Endpoint> session_endpoint(NatSocketPtr socket, const crypto::TlsConfig& tls, bool host) {
    if (host) return endpoint_on_nat_socket(std::move(socket), tls, std::nullopt, session::quic_transport_config());
    return endpoint_on_nat_socket(std::move(socket), std::nullopt, tls, session::quic_transport_config());
}

TransactionId random_id() {
    TransactionId id;
    crypto::random_bytes(id);
    return id;
}

using ConnectionQueue = runtime::BoundedQueue<quic::QuicResult<quic::Connection>>;

// Takes the first successful result off `results` before `end`; nothing
// when `expected` results have come and none succeeded, or time ran out.
asio::awaitable<std::optional<quic::Connection>> first_success(std::shared_ptr<ConnectionQueue> results,
                                                               std::size_t expected, Clock::time_point end,
                                                               std::string& last_error) {
    for (std::size_t ended = 0; ended < expected; ++ended) {
        const auto left = end - Clock::now();
        if (left <= left.zero()) break;
        auto next = co_await runtime::with_timeout(left, results->receive());
        if (!next || !*next) break;
        if (**next) co_return std::move(***next);
        last_error = (*next)->error().display();
    }
    co_return std::nullopt;
}

// The controller's QUIC race over the candidates, and the late one that
// birthday probing may still find, as connect_candidates runs it; it stops
// at the connection, since the session start is not what this program
// tests.
asio::awaitable<std::optional<quic::Connection>> race_connect(quic::Endpoint endpoint, const crypto::TlsConfig& tls,
                                                              std::vector<SocketAddress> candidates,
                                                              std::optional<LateCandidate> late,
                                                              std::string& last_error) {
    const CandidateRaceOptions options;
    const AttemptContext context{
        std::move(endpoint),
        std::make_shared<const quic::ClientConfig>(quic::ClientConfig{tls, session::quic_transport_config()}),
        {}};
    CandidateAttempts attempts(co_await asio::this_coro::executor);
    last_error = "no candidate";
    const auto sorted = sort_candidates(std::move(candidates));
    for (std::size_t i = 0; i < sorted.size(); ++i)
        attempts.spawn(try_candidate(context, sorted[i], options.stagger * int(i)));
    const auto limit = late ? options.limit + options.late_extension : options.limit;
    auto racing = race_candidates(attempts, std::move(late), last_error, context, Clock::now() + limit);
    auto outcome = co_await std::move(racing);
    attempts.abort();
    if (auto* won = std::get_if<RaceWon>(&outcome)) co_return std::move(won->connection);
    if (std::holds_alternative<RaceTimedOut>(outcome))
        last_error = "no candidate answered within " + std::to_string(limit.count() / 1000) + " s (" + last_error + ")";
    co_return std::nullopt;
}

// The easy side's wait for the hard side's answering indication, beside the
// race: the address it came from becomes the late candidate.
asio::awaitable<void> await_probe(NatSocketPtr socket, runtime::OneShot<SocketAddress>::Receiver probe,
                                  runtime::OneShot<SocketAddress>::Sender late) {
    auto waiting = probe.receive();
    auto heard = co_await runtime::with_timeout(probe_deadline, std::move(waiting));
    socket->clear_probe();
    if (heard && *heard) {
        log("birthday  probe arrived from " + socket_address_text(**heard));
        late.send(**heard);
    } else {
        log("birthday  no probe arrived");
    }
}

std::string connected_line(const quic::Connection& connection) {
    auto alpn = session::quic_alpn_version(connection, 1);
    if (!alpn) return "outcome failed no session ALPN was negotiated";
    auto certificate = session::quic_peer_certificate(connection);
    if (!certificate) return "outcome failed the peer presented no certificate";
    auto key = crypto::verify_device_cert(*certificate, std::uint64_t(std::time(nullptr)));
    if (!key) return "outcome failed the peer's device certificate: " + key.error().display();
    return "outcome connected " + socket_address_text(session::unmap_v4_address(connection.remote_address())) +
           " alpn " + std::to_string(*alpn) + " peer " + key_hex(*key);
}

// Reads a stream to its end.
asio::awaitable<quic::QuicResult<base::Bytes>> read_to_end(quic::RecvStream& stream) {
    base::Bytes all;
    for (;;) {
        auto some = co_await stream.read_some(64 * 1024);
        if (!some) co_return std::unexpected(some.error());
        if (some->empty()) co_return all;
        base::append(all, *some);
    }
}

asio::awaitable<std::string> controller_exchange(quic::Connection connection) {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return "outcome failed open stream: " + stream.error().display();
    const auto sent = base::to_bytes(message);
    if (auto w = co_await stream->send.write_all(sent); !w) co_return "outcome failed write: " + w.error().display();
    if (auto f = stream->send.finish(); !f) co_return "outcome failed finish: " + f.error().display();
    auto echo = co_await read_to_end(stream->recv);
    if (!echo) co_return "outcome failed read: " + echo.error().display();
    if (*echo != sent) co_return "outcome failed the echo differs from what was sent";
    auto line = connected_line(connection);
    connection.close(0, "");
    co_return line;
}

asio::awaitable<std::string> host_exchange(quic::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return "outcome failed accept stream: " + stream.error().display();
    auto got = co_await read_to_end(stream->recv);
    if (!got) co_return "outcome failed read: " + got.error().display();
    if (auto w = co_await stream->send.write_all(*got); !w) co_return "outcome failed write: " + w.error().display();
    if (auto f = stream->send.finish(); !f) co_return "outcome failed finish: " + f.error().display();
    // The controller closes once it has the whole echo.
    auto closing = connection.closed();
    (void)co_await runtime::with_timeout(10s, std::move(closing));
    co_return connected_line(connection);
}

// `name`: which of the host's sockets, for the log.
asio::awaitable<void> accept_into(quic::Endpoint endpoint, std::shared_ptr<ConnectionQueue> out,
                                  std::string name) {
    auto accepted = co_await endpoint.accept();
    if (accepted) log("quic      accepted on the " + name + " socket");
    out->try_send(std::move(accepted));
}

struct Side {
    runtime::Runtime& rt;
    crypto::TlsConfig tls;
    NatSocketPtr socket;
    quic::Endpoint endpoint;
    bool hard = false;
    std::vector<asio::ip::udp::socket> probes;
};

// The host's line task once it has answered: punching, probing or the
// probe race as the two NATs call for; the agent accepts on its own socket
// and on the race winner's.
asio::awaitable<std::string> host_flow(Side& side, PeerLines peer, Clock::duration wait) {
    auto executor = co_await asio::this_coro::executor;
    auto accepted = std::make_shared<ConnectionQueue>(executor, 2);
    std::optional<quic::Endpoint> winner_endpoint;
    std::string line;
    {
        runtime::TaskGroup group(executor);
        group.spawn(accept_into(side.endpoint, accepted, "agent"));
        std::vector<SocketAddress> targets;
        for (const auto& c : peer.candidates) targets.push_back(c.address);
        side.rt.spawn(punch(side.socket, targets));
        std::size_t sources = 1;
        if (peer.hard && !side.hard && peer.reflexive_v4) {
            log("birthday  hard NAT there: probing " + peer.reflexive_v4->address().to_string());
            side.rt.spawn(probe_ports(side.socket, peer.reflexive_v4->address(), random_id()));
        }
        if (!side.probes.empty()) {
            auto race = race_probe_sockets(std::move(side.probes), probe_deadline, *peer.reflexive_v4);
            auto winner = co_await std::move(race);
            if (winner) {
                auto ep = session_endpoint(winner, side.tls, true);
                if (ep) {
                    winner_endpoint = *ep;
                    log("birthday  probe socket won");
                    group.spawn(accept_into(*ep, accepted, "probe"));
                    ++sources;
                } else {
                    log("birthday  " + ep.error().display());
                }
            } else {
                log("birthday  no probe arrived");
            }
        }
        std::string last_error = "no connection arrived";
        auto connection = co_await first_success(accepted, sources, Clock::now() + wait, last_error);
        if (connection) {
            auto exchange = host_exchange(std::move(*connection));
            line = co_await std::move(exchange);
        } else {
            line = "outcome failed " + last_error;
        }
        side.endpoint.shutdown(0);
        if (winner_endpoint) winner_endpoint->shutdown(0);
        group.abort();
        co_await group.wait_empty();
    }
    co_return line;
}

// The controller's connection through the server after the reply came.
asio::awaitable<std::string> controller_flow(Side& side, PeerLines peer) {
    std::vector<SocketAddress> targets;
    for (const auto& c : peer.candidates)
        if (side.socket->can_reach(c.address)) targets.push_back(c.address);
    side.rt.spawn(punch(side.socket, targets));
    std::optional<std::string> note;
    std::optional<LateCandidate> late;
    quic::Endpoint endpoint = side.endpoint;
    bool own_endpoint = false;
    if (side.hard && !peer.hard && peer.reflexive_v4) {
        auto race = race_probe_sockets(std::move(side.probes), probe_deadline, *peer.reflexive_v4);
        auto winner = co_await std::move(race);
        auto ep = winner ? session_endpoint(winner, side.tls, false)
                         : quic::QuicResult<quic::Endpoint>(std::unexpected(quic::QuicError{}));
        if (ep) {
            endpoint = *ep;
            own_endpoint = true;
            log("quic      connecting from the probe socket");
            targets = {*peer.reflexive_v4};
        } else {
            note = "birthday  no probe arrived";
        }
    } else if (side.hard && peer.hard) {
        note = "birthday  hard NAT on both sides: cannot meet";
    } else if (!side.hard && peer.hard && peer.reflexive_v4 && side.socket->can_reach(*peer.reflexive_v4)) {
        const auto id = random_id();
        const auto ip = peer.reflexive_v4->address();
        auto probe = side.socket->expect_probe(ip, id);
        side.rt.spawn(probe_ports(side.socket, ip, id));
        auto [sender, receiver] = runtime::OneShot<SocketAddress>::make(co_await asio::this_coro::executor);
        side.rt.spawn(await_probe(side.socket, std::move(probe), std::move(sender)));
        late = std::move(receiver);
    }
    if (note) log(*note);
    std::string error;
    auto racing = race_connect(endpoint, side.tls, std::move(targets), std::move(late), error);
    auto connection = co_await std::move(racing);
    std::string line = "outcome failed " + (note ? *note : error);
    if (connection) {
        auto exchange = controller_exchange(std::move(*connection));
        line = co_await std::move(exchange);
    }
    if (own_endpoint) endpoint.shutdown(0);
    side.endpoint.shutdown(0);
    co_return line;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    auto& rt = runtime::shared_runtime();
    auto identity = crypto::generate_identity();
    if (!identity) fail("identity: " + identity.error().display());
    say("identity " + key_hex(crypto::identity_public_key(*identity)));
    auto tls_identity = crypto::load_tls_identity(std::move(*identity), std::uint64_t(std::time(nullptr)));
    if (!tls_identity) fail("TLS identity: " + tls_identity.error().display());
    auto verifier = crypto::new_device_cert_verifier();
    auto tls = options.host ? crypto::server_tls_config(*tls_identity, verifier)
                            : crypto::client_tls_config(*tls_identity, verifier);
    if (!tls) fail("TLS settings: " + tls.error().display());

    // The host agent's socket is dual stack on a port of its own; the
    // controller binds whatever the system gives it.
    auto socket = options.host
                      ? bind_nat_socket_at(rt.executor(), SocketAddress(asio::ip::address_v6::any(), 0))
                      : bind_nat_socket(rt.executor());
    if (!socket) fail("bind: " + socket.error().message());
    auto endpoint = session_endpoint(*socket, *tls, options.host);
    if (!endpoint) fail("endpoint: " + endpoint.error().display());
    Side side{rt, *tls, *socket, *endpoint, false, {}};

    std::string outcome;
    if (options.host) {
        auto peer = read_peer();
        const auto discovery = discover(rt, side.socket, options);
        side.hard = discovery && discovery->hard_nat;
        if (side.hard && !peer.hard && peer.reflexive_v4) {
            auto probes = open_probe_sockets(rt.executor());
            if (probes) side.probes = std::move(*probes);
            else log("birthday  probe sockets: " + probes.error().message());
        }
        print_own_lines(own_lines(discovery, side.socket->local_port()));
        outcome = rt.block_on(host_flow(side, std::move(peer), options.wait));
    } else {
        const auto discovery = discover(rt, side.socket, options);
        side.hard = discovery && discovery->hard_nat;
        if (side.hard) {
            auto probes = open_probe_sockets(rt.executor());
            if (probes) side.probes = std::move(*probes);
            else log("birthday  probe sockets: " + probes.error().message());
        }
        print_own_lines(own_lines(discovery, side.socket->local_port()));
        outcome = rt.block_on(controller_flow(side, read_peer()));
    }
    say(outcome);
    return outcome.rfind("outcome connected", 0) == 0 ? 0 : 1;
}
