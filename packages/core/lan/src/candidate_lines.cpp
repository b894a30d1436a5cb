#include <bv/lan/candidate_lines.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>

namespace bv::lan {

namespace {

bool usable_local(const IpAddress& ip) {
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return b[0] != 127 && !ip.is_unspecified() && !(b[0] >= 224 && b[0] <= 239);
    }
    auto v6 = ip.to_v6();
    return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast() && !v6.is_link_local();
}

// Judged on the plain IPv4 form of a mapped address, so that a peer cannot
// point this side at its own loopback by writing it as ::ffff:127.0.0.1.
bool usable_peer(const SocketAddress& address) {
    if (address.port() == 0) return false;
    const IpAddress ip = canonical_address(address.address());
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return !ip.is_unspecified() && b[0] != 127 && !(b[0] >= 224 && b[0] <= 239) &&
               ip.to_v4() != boost::asio::ip::address_v4::broadcast();
    }
    auto v6 = ip.to_v6();
    return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast();
}

}  // namespace

std::vector<std::string> format_candidates(std::span<const IpAddress> local, std::uint16_t port,
                                           const std::optional<SocketAddress>& mapped) {
    std::vector<std::string> lines;
    for (const auto& ip : local) {
        if (lines.size() == max_candidate_lines) break;
        if (usable_local(ip)) lines.push_back("host " + socket_address_text(SocketAddress(ip, port)));
    }
    if (mapped && std::find(local.begin(), local.end(), mapped->address()) == local.end())
        lines.push_back("srflx " + socket_address_text(*mapped));
    return lines;
}

std::vector<std::string> mark_nat_hard(std::vector<std::string> lines) {
    if (lines.size() > max_candidate_lines) lines.resize(max_candidate_lines);
    lines.emplace_back(nat_hard_line);
    return lines;
}

bool has_nat_hard(std::span<const std::string> lines) {
    return std::find(lines.begin(), lines.end(), nat_hard_line) != lines.end();
}

std::vector<Candidate> parse_candidates(std::span<const std::string> lines) {
    std::vector<Candidate> out;
    for (const auto& line : lines.first(std::min(lines.size(), max_parsed_lines))) {
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string_view word(line.data(), space);
        CandidateKind kind;
        if (word == "host") {
            kind = CandidateKind::Host;
        } else if (word == "srflx") {
            kind = CandidateKind::Srflx;
        } else {
            continue;
        }
        auto address = parse_socket_address(std::string_view(line).substr(space + 1));
        if (!address || !usable_peer(*address)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.address == *address; })) continue;
        out.push_back({kind, *address});
    }
    return out;
}

}  // namespace bv::lan
