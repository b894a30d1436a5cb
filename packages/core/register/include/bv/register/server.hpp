#pragma once
// Server addresses and the TLS trust of a registration server: an
// organisation's server trusted by its certificate's pin (or on first use,
// into the connection's seen cell), the link service trusted through a CA
// store with its host name checked. connect_tls opens TCP and TLS to it.

#include <bv/crypto/tls_web.hpp>
#include <bv/register/constants.hpp>
#include <bv/register/error.hpp>
#include <bv/register/tls_stream.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bv::reg {

template <typename T>
using RegisterResult = std::expected<T, RegisterError>;

struct ServerAddress {
    std::string host;  // an IP address in its standard form, IPv6 without brackets
    std::uint16_t port = 0;
    friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// A host name or IP address, optionally with ":port" ("[v6]:port" for
// IPv6), white space around it ignored; port 443 when none is given.
std::optional<ServerAddress> parse_server_address(std::string_view text);

struct ServerConnection {
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<const crypto::TlsConfig> tls;
    std::shared_ptr<crypto::SeenCell> seen;
    bool via_link = false;
};

// Pin trust, or trust on first use without a pin. BadAddress carries the
// text exactly as given.
RegisterResult<ServerConnection> server_connection(std::string_view address, std::optional<crypto::Digest> pin);
// The link service: the certificate checked against `authorities` (the
// built-in store unless a test gives its own) with the host name.
RegisterResult<ServerConnection> link_connection(std::string_view address,
                                                 const crypto::CaStore& authorities = constants::link_authorities());

// The address names the link service: its host (ASCII case folded) on
// port 443.
bool is_link_service(std::string_view address, std::string_view link_host = constants::link_service_host,
                     std::uint16_t link_port = constants::link_service_port);

std::optional<crypto::Digest> seen_certificate(const ServerConnection& connection);

// "host:port", the host in brackets when it holds a colon.
std::string host_port(const ServerConnection& connection);
std::string host_port(std::string_view host, std::uint16_t port);

// A host that can be a TLS server name: a DNS name or an IP address text.
bool is_server_name(std::string_view host);

// TCP to the first resolved address that answers (names resolved on the
// blocking pool), no-delay, then the TLS handshake. No time limit of its own.
boost::asio::awaitable<RegisterResult<std::unique_ptr<TlsStream>>> connect_tls(const ServerConnection& connection);

}  // namespace bv::reg
