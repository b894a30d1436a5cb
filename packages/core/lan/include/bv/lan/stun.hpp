#pragma once
// The STUN messages this system sends and accepts (RFC 5389 header): bare
// 20-byte Binding Requests and Indications go out; Binding Success Responses
// and Indications come in. Pure code, no sockets.

#include <bv/base/bytes.hpp>
#include <bv/lan/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace bv::lan {

using TransactionId = std::array<std::uint8_t, 12>;
using StunHeader = std::array<std::uint8_t, 20>;

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;
inline constexpr std::size_t stun_header_size = 20;

inline constexpr std::uint16_t stun_binding_request = 0x0001;
inline constexpr std::uint16_t stun_binding_success = 0x0101;
inline constexpr std::uint16_t stun_binding_indication = 0x0011;

inline constexpr std::uint16_t stun_attr_mapped_address = 0x0001;
inline constexpr std::uint16_t stun_attr_xor_mapped_address = 0x0020;

// At least 20 bytes, the two top bits of the first byte zero and the magic
// cookie at bytes 4-7. QUIC packets always have bit 0x40 set, so this never
// claims one of them.
bool is_stun(base::ByteView datagram);

// Type, length 0, magic cookie and the id: every message this system sends.
StunHeader stun_header(std::uint16_t type, const TransactionId& id);

// Type of a segment of at least 20 bytes.
std::uint16_t stun_type(base::ByteView segment);
// Bytes 8-19 of a segment of at least 20 bytes.
TransactionId stun_transaction_id(base::ByteView segment);

// The mapped address carried by a Binding Success Response: the first valid
// XOR-MAPPED-ADDRESS, else the last MAPPED-ADDRESS if that one is valid.
// Nothing for a malformed message (a length of 3 or less or beyond the
// segment, an attribute running past the message, a broken XOR-MAPPED-ADDRESS)
// or one without a usable address. The type is not checked here.
std::optional<SocketAddress> decode_mapped_address(base::ByteView segment);

}  // namespace bv::lan
