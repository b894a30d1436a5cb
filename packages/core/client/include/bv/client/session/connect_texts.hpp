#pragma once
// The controller's connect rules that need no network: how a target reads,
// what the Hello asks for, and the sentences every failure reaches the user
// as. The connect procedure feeds them; tests call them directly.

#include <bv/client/session/request.hpp>
#include <bv/lan/address.hpp>
#include <bv/register/api.hpp>
#include <bv/session/controller_handshake.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::client {

inline constexpr std::uint16_t default_agent_port = 47810;

// A target that is not a partner id, before any resolver runs: a socket
// address as it stands, or a host name for the system's resolver.
struct HostName {
    std::string name;
    std::uint16_t port = default_agent_port;
    friend bool operator==(const HostName&, const HostName&) = default;
};
using TargetForm = std::variant<lan::SocketAddress, HostName>;

// "a.b.c.d:port", "[v6]:port", a bare IPv4 or IPv6 address (port 47810), a
// name with a valid ":port" (decimal, 16 bits, a leading "+" allowed), or
// else the whole text as a name with port 47810.
TargetForm read_target(std::string_view trimmed);

// "Not a Computer ID, an address or a known name: {}"
std::string unknown_target_text(std::string_view trimmed);

// "video-h264/1", then "input/1" and "ctrl-as-command/1" when control is
// asked for too; nothing without video.
std::vector<std::string> requested_capabilities(const SessionRequest& request);

// The Hello of a session to `partner_id` (0 for an address).
session::HelloSettings hello_settings(const SessionRequest& request, std::uint32_t partner_id);

// The agent's refusal as a sentence; code 6 after the agent asked for a
// password that was empty reads as the password being needed.
std::string refusal_text(std::uint32_t code, bool password_needed);

// The link service's failures in plain words, by the status they hold.
std::string explain_connect_error(std::string_view text);

// The lookup's addresses that are bare IP addresses, with its port, in the
// server's order; names are skipped.
std::vector<lan::SocketAddress> lookup_addresses(const reg::Lookup& lookup);

// The 32 bytes of a 64-digit hex text; nothing for any other text.
std::optional<crypto::PublicKey> accepted_identity(const std::optional<std::string>& hex);

namespace connect_text {
inline constexpr const char* needs_server = "A Computer ID needs a server: choose one in the Server tab.";
inline constexpr const char* needs_pin = "This server needs its certificate pin (Server tab).";
inline constexpr const char* bad_root_key = "The server sent a bad root key.";
inline constexpr const char* record_does_not_check = "The server's record of this computer does not check.";
inline constexpr const char* no_address = "The server knows no address for this computer.";
inline constexpr const char* connecting_directly = "Connecting directly\u2026";
std::string asking_where(std::string_view server);
std::string asking_addresses(std::string_view server);
std::string connecting_to(const lan::SocketAddress& address);
std::string did_not_answer(std::string_view attempt_error);
std::string no_direct_path(std::string_view attempt_error);
std::string no_account_access(std::string_view error);
}  // namespace connect_text

}  // namespace bv::client
