#pragma once
// Small pure helpers that the server client and its callers share: 32-byte
// keys in hex, the link service's root key, partner identifiers, signed
// records in hex, this computer's announced addresses and "key value" lines.
// Failures are none (or an empty list); callers word their own messages.

#include <bv/crypto/signed.hpp>
#include <bv/lan/address.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::reg {

using Key32 = std::array<std::uint8_t, 32>;

// Exactly 64 hex digits, either case.
std::optional<Key32> parse_hex32(std::string_view text);

// The link service's Ed25519 root public key, decoded on every call.
Key32 link_root_key();

// Nine digits, zero-padded, in three groups of three: "123 456 789". A
// value of ten digits shows its first nine.
std::string format_partner_id(std::uint32_t id);

// A typed identifier: white space anywhere is dropped, then exactly nine
// ASCII digits with no leading zero.
std::optional<std::uint32_t> parse_partner_id(std::string_view text);

// Unicode White_Space, read from UTF-8; bytes that do not form a character
// are never white space and are kept as they are.
std::string remove_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The hex text of an encoded Signed record; no bytes give the empty record.
std::optional<crypto::Signed> decode_signed_hex(std::string_view text);

// The addresses this computer announces to the server, as texts: the
// interface list without unspecified, loopback and IPv6 link-local
// addresses, IPv4 before IPv6 (stable), neighbours that repeat dropped.
std::vector<std::string> local_addresses();
// The same rules over a given interface list, in the system's order.
std::vector<std::string> announced_addresses(std::span<const lan::IpAddress> interfaces);

// Lines of a key, one space and a value (trimmed); a later key replaces an
// earlier one and lines without a space are skipped.
using KeyLines = std::map<std::string, std::string, std::less<>>;
void parse_key_lines(std::string_view text, KeyLines& lines);

}  // namespace bv::reg
