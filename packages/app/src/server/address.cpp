#include <bv/app/server/address.hpp>

#include <algorithm>
#include <charconv>

#include "../trim.hpp"

namespace bv::app {

namespace {

using detail::trim;

std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

}  // namespace

std::optional<ServerHost> parse_server(std::string_view address) {
    const auto text = trim(address);
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        const auto close = text.find(']');
        const auto inside = close == std::string_view::npos ? std::string_view{} : text.substr(1, close - 1);
        const bool hex = !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                   c == '.';
        });
        if (hex) {
            const auto rest = text.substr(close + 1);
            if (rest.empty()) return ServerHost{std::string(inside), 443};
            if (rest.front() == ':')
                if (auto port = digits(rest.substr(1))) return ServerHost{std::string(inside), *port};
        }
        // Not the bracketed form: read on as any other text.
    }
    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons == 1) {
        const auto colon = text.find(':');
        const auto port = digits(text.substr(colon + 1));
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        return ServerHost{std::string(text.substr(0, colon)), *port};
    }
    return ServerHost{std::string(text), 443};
}

bool is_link_server(std::string_view address, std::string_view link_host, std::uint64_t link_port) {
    const auto parsed = parse_server(address);
    return parsed && equal_ignoring_case(parsed->host, link_host) && parsed->port == link_port;
}

std::string show_partner_id(std::int64_t id) {
    std::string digits = std::to_string(id);
    if (digits.size() < 9) digits.insert(0, 9 - digits.size(), ' ');
    return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6);
}

}  // namespace bv::app
