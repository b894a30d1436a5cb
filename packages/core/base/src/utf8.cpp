/*
 * Decodes and encodes UTF-8 one character at a time. utf8_next validates by narrowing the range of
 * the second byte according to the lead byte, and utf8_lossy repeats it over a whole string,
 * copying good characters and replacing bad parts.
 */
#include <bv/base/utf8.hpp>

namespace bv::base {

Utf8Char utf8_next(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    char32_t code;
    // C0 and C1 could only start overlong forms, so they fall through to the one-byte error along
    // with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;        // no overlong forms
        else if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        else if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (i >= text.size()) return {0xFFFD, i, false};
        const unsigned char b = at(i);
        // The length is i, not i + 1: the offending byte is left to start the next character. In
        // E2 82 41 the bad part is two bytes and 41 is read again as "A".
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {0xFFFD, i, false};
        // E2 82 AC gives 2, then 0x82, then 0x20AC.
        code = (code << 6) | (b & 0x3F);
    }
    return {code, n, true};
}

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // A replaced byte grows to three (EF BF BD), so the output can exceed the input; the extra 8
    // leave room for a few.
    out.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        const auto c = utf8_next(bytes);
        if (c.well_formed)
            out.append(bytes.substr(0, c.length));
        else
            put_utf8(out, c.code);
        bytes.remove_prefix(c.length);
    }
    return out;
}

}  // namespace bv::base
