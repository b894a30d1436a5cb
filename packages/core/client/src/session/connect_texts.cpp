#include <bv/client/session/connect_texts.hpp>

#include <bv/register/identifiers.hpp>

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace bv::client {

namespace {

std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

}  // namespace

TargetForm read_target(std::string_view trimmed) {
    if (auto address = lan::parse_socket_address(trimmed)) return *address;
    boost::system::error_code ec;
    auto bare = boost::asio::ip::make_address(std::string(trimmed), ec);
    if (!ec) return lan::SocketAddress(bare, default_agent_port);
    if (auto colon = trimmed.rfind(':'); colon != std::string_view::npos)
        if (auto port = read_port(trimmed.substr(colon + 1)))
            return HostName{std::string(trimmed.substr(0, colon)), *port};
    return HostName{std::string(trimmed), default_agent_port};
}

std::string unknown_target_text(std::string_view trimmed) {
    return "Not a Computer ID, an address or a known name: " + std::string(trimmed);
}

std::vector<std::string> requested_capabilities(const SessionRequest& request) {
    if (!request.video.value_or(true)) return {};
    std::vector<std::string> words{"video-h264/1"};
    if (request.control.value_or(true)) {
        words.emplace_back("input/1");
        words.emplace_back("ctrl-as-command/1");
    }
    return words;
}

session::HelloSettings hello_settings(const SessionRequest& request, std::uint32_t partner_id) {
    session::HelloSettings hello;
    hello.target_partner_id = partner_id;
    hello.controller_name = request.name.value_or("Belvantor");
    hello.app_version = "0.1.0";
    hello.requested_permissions = 255;
    hello.capabilities = requested_capabilities(request);
    return hello;
}

std::string refusal_text(std::uint32_t code, bool password_needed) {
    switch (code) {
    case 1: return "The other computer sent something this app does not understand.";
    case 2: return "The other computer runs a version of Belvantor this app cannot talk to.";
    case 3: return "The other computer refused the session.";
    case 4: return "Too many wrong passwords: the other computer is locked for a while.";
    case 5: return "The other computer is busy with another session.";
    case 6: return password_needed ? "This computer needs its password." : "Wrong password.";
    case 7: return "The person at the other computer declined.";
    case 8: return "The other computer's identity changed: nothing was sent.";
    case 10: return "The other computer cannot check passwords right now.";
    default: return "The session ended (code " + std::to_string(code) + ").";
    }
}

std::string explain_connect_error(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> plain[] = {
        {"HTTP 409", "This computer is not online."},
        {"HTTP 404", "No computer has this ID."},
        {"HTTP 504", "The computer did not answer the link service in time."},
        {"HTTP 403", "The computer refused."},
    };
    for (const auto& [status, sentence] : plain)
        if (text.find(status) != std::string_view::npos) return std::string(sentence);
    return std::string(text);
}

std::vector<lan::SocketAddress> lookup_addresses(const reg::Lookup& lookup) {
    std::vector<lan::SocketAddress> out;
    for (const auto& text : lookup.addresses) {
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address(text, ec);
        if (!ec) out.emplace_back(address, lookup.port);
    }
    return out;
}

std::optional<crypto::PublicKey> accepted_identity(const std::optional<std::string>& hex) {
    if (!hex) return std::nullopt;
    return reg::parse_hex32(*hex);
}

namespace connect_text {
std::string asking_where(std::string_view server) { return "Asking " + std::string(server) + " where the computer is\u2026"; }
std::string asking_addresses(std::string_view server) {
    return "Asking " + std::string(server) + " for the computer's addresses\u2026";
}
std::string connecting_to(const lan::SocketAddress& address) {
    return "Connecting to " + lan::socket_address_text(address) + "\u2026";
}
std::string did_not_answer(std::string_view attempt_error) {
    return "The computer did not answer. (" + std::string(attempt_error) + ")";
}
std::string no_direct_path(std::string_view attempt_error) {
    return "No direct path to this computer: its network and this one cannot be joined without a relay, which "
           "Belvantor does not have yet. (" +
           std::string(attempt_error) + ")";
}
std::string no_account_access(std::string_view error) {
    return "No account access (" + std::string(error) + "): the password is the way in.";
}
}  // namespace connect_text

}  // namespace bv::client
