#pragma once
// UTF-8 as the core reads it from outside: one character at a time, and a
// lossy decoding that puts U+FFFD in place of every ill-formed sequence
// (each maximal ill-formed part counts once, as Unicode recommends).

#include <cstddef>
#include <string>
#include <string_view>

namespace bv::base {

struct Utf8Char {
    char32_t code = 0;       // U+FFFD for an ill-formed part
    std::size_t length = 0;  // bytes taken, at least 1
    bool well_formed = true;
};

// The character at the front of a non-empty `text`.
Utf8Char utf8_next(std::string_view text);

void put_utf8(std::string& out, char32_t code);

// `bytes` with U+FFFD in place of each ill-formed part; never fails.
std::string utf8_lossy(std::string_view bytes);

}  // namespace bv::base
