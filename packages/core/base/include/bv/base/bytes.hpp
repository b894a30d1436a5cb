#pragma once
// Byte strings and the big-endian helpers that every wire format uses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
    auto v = as_bytes(s);
    return {v.begin(), v.end()};
}

// Lower-case hexadecimal without separators.
std::string to_hex(ByteView bytes);
// Accepts upper- and lower-case digits; nothing on odd length or a non-digit.
std::optional<Bytes> from_hex(std::string_view text);

template <typename T>
void put_be(Bytes& out, T value) {
    for (int shift = int(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
template <typename T>
T get_be(ByteView in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = T(value << 8) | T(in[i]);
    return value;
}

inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

// Constant-time comparison for secrets and authentication values.
bool equal_ct(ByteView a, ByteView b);

}  // namespace bv::base
