#pragma once
// Socket addresses as this package writes and reads them, and the
// addresses of this computer's interfaces.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::lan {

using IpAddress = boost::asio::ip::address;
using SocketAddress = boost::asio::ip::udp::endpoint;

// "a.b.c.d:port" or "[v6]:port" (with "%scope" inside the brackets when set).
std::string socket_address_text(const SocketAddress& address);
// The whole text must be one socket address in that form; the port is
// decimal digits only.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the plain IPv4 address;
// every other address unchanged.
IpAddress canonical_address(const IpAddress& address);
SocketAddress canonical_address(const SocketAddress& address);

// The IPv4 and IPv6 addresses of this computer's interfaces in the order the
// system lists them, repeats included.
std::vector<IpAddress> interface_addresses();
// The same, each once.
std::vector<IpAddress> local_addresses();

}  // namespace bv::lan
