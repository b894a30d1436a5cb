// Candidate lists from a peer: one line per newline-separated piece. What is
// accepted must be usable, distinct, and read back the same once written.
#include <bv/lan/candidate_lines.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(char(data[i]));
        }
    }
    lines.push_back(current);
    auto candidates = bv::lan::parse_candidates(lines);
    if (candidates.size() > bv::lan::max_parsed_lines) __builtin_trap();
    std::vector<std::string> written;
    for (const auto& c : candidates) {
        if (c.address.port() == 0) __builtin_trap();
        written.push_back(std::string(c.kind == bv::lan::CandidateKind::Host ? "host " : "srflx ") +
                          bv::lan::socket_address_text(c.address));
    }
    if (bv::lan::parse_candidates(written) != candidates) __builtin_trap();
    return 0;
}
