#pragma once
// Strict DER primitives: just what the device certificate and PKCS#8 need.
// Readers accept minimal encodings only and fail with Malformed "DER" or
// "DER INTEGER".

#include <bv/base/bytes.hpp>
#include <bv/crypto/error.hpp>

#include <cstdint>
#include <initializer_list>

namespace bv::crypto {

using base::Bytes;
using base::ByteView;

// Reads one element with the expected tag byte from the front of `cursor`,
// returns its content and advances `cursor` past the element.
Result<ByteView> read_der(ByteView& cursor, std::uint8_t tag);
// Reads a non-negative INTEGER of at most 64 bits.
Result<std::uint64_t> read_der_uint(ByteView& cursor);

Bytes write_der(std::uint8_t tag, ByteView content);
// The concatenation of already encoded children, for wrapping with write_der.
Bytes concat(std::initializer_list<ByteView> children);
// `big_endian` is an unsigned number of any width.
Bytes write_der_uint(ByteView big_endian);
Bytes write_der_uint(std::uint64_t value);
// UTCTime for 1950..2049, GeneralizedTime otherwise.
Bytes write_der_time(std::uint64_t unix_seconds);
// Appends one OBJECT IDENTIFIER arc in base 128.
void append_oid_arc(unsigned __int128 arc, Bytes& out);

namespace der_tag {
inline constexpr std::uint8_t boolean = 0x01;
inline constexpr std::uint8_t integer = 0x02;
inline constexpr std::uint8_t bit_string = 0x03;
inline constexpr std::uint8_t octet_string = 0x04;
inline constexpr std::uint8_t null = 0x05;
inline constexpr std::uint8_t oid = 0x06;
inline constexpr std::uint8_t utf8_string = 0x0C;
inline constexpr std::uint8_t utc_time = 0x17;
inline constexpr std::uint8_t generalized_time = 0x18;
inline constexpr std::uint8_t sequence = 0x30;
inline constexpr std::uint8_t set = 0x31;
inline constexpr std::uint8_t context0 = 0xA0;  // [0] constructed
inline constexpr std::uint8_t context1_primitive = 0x81;  // [1] primitive
inline constexpr std::uint8_t context2_primitive = 0x82;  // [2] primitive
inline constexpr std::uint8_t context3 = 0xA3;  // [3] constructed
}  // namespace der_tag

}  // namespace bv::crypto
