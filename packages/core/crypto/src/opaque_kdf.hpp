#pragma once
// SHA-512 building blocks of the password login: hashing, HMAC, HKDF
// (extract and expand) and expand_message_xmd. Inputs are given as lists of
// parts so that no secret is ever copied into a temporary concatenation.

#include <bv/base/bytes.hpp>
#include <bv/base/secret.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace bv::crypto::opaque::kdf {

using base::ByteView;
using Secret64 = base::SecretArray<64>;
using Parts = std::initializer_list<ByteView>;

// SHA-512 of the concatenated parts.
Secret64 sha512(Parts parts);
// HMAC-SHA-512 of the concatenated parts under `key`.
Secret64 hmac(ByteView key, Parts parts);
// HKDF-Extract (RFC 5869) with SHA-512; an empty salt is HashLen zero bytes.
Secret64 extract(ByteView salt, Parts ikm);
// HKDF-Expand with SHA-512 into `out` (at most 255 * 64 bytes); `info` is
// the concatenation of the parts.
void expand(ByteView prk, Parts info, std::span<std::uint8_t> out);
// expand_message_xmd (RFC 9380 section 5.3.1) with SHA-512; `out` at most
// 255 * 64 bytes, `dst` at most 255 bytes.
void expand_message_xmd(Parts message, ByteView dst, std::span<std::uint8_t> out);

}  // namespace bv::crypto::opaque::kdf
