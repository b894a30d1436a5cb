#pragma once
// The addresses one side offers the other through the server, as text lines:
// "host <addr>", "srflx <addr>" and "nat hard". Pure text; what is parsed
// from a peer is checked for use as a destination.

#include <bv/lan/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::lan {

inline constexpr std::string_view nat_hard_line = "nat hard";
// Address lines in one list.
inline constexpr std::size_t max_candidate_lines = 15;
// Lines of a received list that are looked at.
inline constexpr std::size_t max_parsed_lines = 16;

enum class CandidateKind { Host, Srflx };

struct Candidate {
    CandidateKind kind = CandidateKind::Host;
    SocketAddress address;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// "host <addr>" for each usable local address with `port` (at most 15), then
// "srflx <mapped>" when the mapped IP is not one of the local addresses.
std::vector<std::string> format_candidates(std::span<const IpAddress> local, std::uint16_t port,
                                           const std::optional<SocketAddress>& mapped);
// What a side behind a hard NAT sends: its first 15 lines and "nat hard".
std::vector<std::string> mark_nat_hard(std::vector<std::string> lines);
// True when the list carries the line "nat hard".
bool has_nat_hard(std::span<const std::string> lines);

// The usable, distinct addresses of the first 16 lines, in order.
std::vector<Candidate> parse_candidates(std::span<const std::string> lines);

}  // namespace bv::lan
