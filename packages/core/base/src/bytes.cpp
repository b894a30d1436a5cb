/*
 * Converts bytes to and from hexadecimal text, and wraps libsodium for comparing and zeroing
 * secret memory.
 */
#include <bv/base/bytes.hpp>
#include <bv/base/secret.hpp>

#include <sodium.h>

namespace bv::base {

std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts both letter cases; an odd length or a foreign character gives nullopt, while empty text
// gives an engaged, empty result. "3a" becomes 3 << 4 | 10 = 58.
std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

bool equal_ct(ByteView a, ByteView b) {
    // Only the contents are compared in constant time; unequal lengths return at once.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* data, std::size_t size) {
    // Unlike a plain memset, sodium_memzero is not optimised away when the memory is about to die.
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

}  // namespace bv::base
