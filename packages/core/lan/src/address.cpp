#include <bv/lan/address.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <netinet/in.h>

namespace bv::lan {

namespace asio = boost::asio;

std::string socket_address_text(const SocketAddress& address) {
    const auto port = std::to_string(address.port());
    if (!address.address().is_v6()) return address.address().to_string() + ":" + port;
    // The library would write a link-local scope as the interface's name;
    // texts carry the number.
    const auto v6 = address.address().to_v6();
    auto ip = asio::ip::address_v6(v6.to_bytes()).to_string();
    // Appended in two steps: GCC 12 at -O3 takes "%" + string for an
    // overlapping copy (-Wrestrict).
    if (v6.scope_id() != 0) {
        ip += '%';
        ip += std::to_string(v6.scope_id());
    }
    return "[" + ip + "]:" + port;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        v6 = true;
    } else {
        auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long number = std::stoul(std::string(port));
    if (number > 65535) return std::nullopt;
    // Scope ids are never written in candidate texts; the resolver's
    // interface-name lookup stays out of parsing peer input.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    IpAddress ip;
    if (v6) {
        ip = asio::ip::make_address_v6(std::string(host), ec);
    } else {
        ip = asio::ip::make_address_v4(std::string(host), ec);
    }
    if (ec) return std::nullopt;
    return SocketAddress(ip, static_cast<unsigned short>(number));
}

IpAddress canonical_address(const IpAddress& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

SocketAddress canonical_address(const SocketAddress& address) {
    return SocketAddress(canonical_address(address.address()), address.port());
}

std::vector<IpAddress> interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    std::vector<IpAddress> out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        IpAddress ip;
        if (it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, it->ifa_addr, sizeof sin);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin.sin_addr, b.size());
            ip = asio::ip::address_v4(b);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6.sin6_addr, b.size());
            ip = asio::ip::address_v6(b, sin6.sin6_scope_id);
        } else {
            continue;
        }
        out.push_back(ip);
    }
    return out;
}

std::vector<IpAddress> local_addresses() {
    std::vector<IpAddress> out;
    for (const auto& ip : interface_addresses())
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    return out;
}

}  // namespace bv::lan
