#pragma once
// The controller's way to one computer: where the target is (an address, a
// name, an organisation server's lookup or the link service's path), the
// identity, pins and account grant the handshake needs, the attempts, and
// one of three outcomes. Progress goes out as "status" events; "open",
// a refusal and a changed identity are queued here, every other failure is
// handed back as its text for the session task to queue.

#include <bv/client/link/link.hpp>
#include <bv/client/session/event.hpp>
#include <bv/client/session/request.hpp>
#include <bv/crypto/tls_web.hpp>
#include <bv/lan/controller_connect.hpp>
#include <bv/register/constants.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bv::client {

// The built-ins by default; tests stand in for the link service and its
// STUN servers, and shorten the limits.
struct ConnectOptions {
    std::string link_host = std::string(reg::constants::link_service_host);
    std::uint16_t link_port = reg::constants::link_service_port;
    crypto::PublicKey link_root_key = reg::link_root_key();
    std::function<crypto::CaStore()> link_authorities = [] { return reg::constants::link_authorities(); };
    LinkOptions link;
    lan::AddressOptions address;
    lan::CandidateRaceOptions race;
    std::chrono::steady_clock::duration request_limit = reg::request_limit;
    std::chrono::steady_clock::duration grant_limit = reg::request_limit;
    // The transports an address is tried over; both unless a test picks one.
    bool use_quic = true;
    bool use_tcp = true;
};

namespace connect_outcome {
struct Opened {
    session::DirectSession session;
    std::vector<std::string> capabilities;  // the agent's
    std::uint32_t permissions = 0;
    crypto::PublicKey agent_key{};
};
// Nothing final was queued: the session task says "failed" with this text.
struct Failed {
    std::string text;
};
// "failed" with the agent's code, or "identity_changed", was queued.
struct Finished {};
}  // namespace connect_outcome

// Finished first: awaiting a task needs a default value.
using ConnectOutcome = std::variant<connect_outcome::Finished, connect_outcome::Failed, connect_outcome::Opened>;

// Runs on the core runtime; dropping it abandons every request and attempt
// (the system resolver, which cannot be stopped, finishes on the blocking
// pool into nothing).
boost::asio::awaitable<ConnectOutcome> connect_session(const SessionRequest& request, SessionEventSink events,
                                                       ConnectOptions options = {});

// The first address the system resolver gives for the name, resolved on
// the blocking pool; the failure is the procedure's text for the target.
boost::asio::awaitable<std::expected<lan::SocketAddress, std::string>> parse_target(std::string trimmed);

}  // namespace bv::client
