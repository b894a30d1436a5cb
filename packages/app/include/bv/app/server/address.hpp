#pragma once
// Server addresses as typed or stored, and partner identifiers as shown.

#include <bv/build_settings.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv::app {

struct ServerHost {
    std::string host;    // without brackets
    std::uint64_t port;  // a bracketed address's port is not range checked: connecting fails instead
    friend bool operator==(const ServerHost&, const ServerHost&) = default;
};

// "host", "host:port", "[v6]" or "[v6]:port"; none when it is none of them.
std::optional<ServerHost> parse_server(std::string_view address);

// The link service: the build's link host (any case) on port 443.
bool is_link_server(std::string_view address, std::string_view link_host = build::link_host,
                    std::uint64_t link_port = 443);

// "123 456 789": left-padded with spaces to nine characters, in threes.
std::string show_partner_id(std::int64_t id);

}  // namespace bv::app
