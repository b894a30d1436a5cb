#include <bv/register/error.hpp>

#include <cstdio>

namespace bv::reg {

namespace {

// One UTF-8 character at the front of `text`: its code point and length, or
// (U+FFFD, 1) for a byte that starts none.
std::pair<char32_t, std::size_t> next_char(std::string_view text) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(0);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > text.size()) return {0xFFFD, 1};
    if (n == 1) return {lead, 1};
    char32_t c = lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b(i) & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
    return {c, n};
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

// Control, separator and invisible formatting characters, which a quoted
// text shows as escapes.
bool is_unprintable(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

RegisterError RegisterError::unreachable(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return unreachable(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return unreachable(ec.message());
}

std::string RegisterError::display() const {
    switch (kind) {
    case RegisterError::Kind::BadAddress:
        return "bad server address " + quoted_escaped(text);
    case RegisterError::Kind::Unreachable:
        return "cannot reach the register server: " + text;
    case RegisterError::Kind::Http:
        return "HTTP: " + text;
    case RegisterError::Kind::Timeout:
        return "the register server timed out";
    case RegisterError::Kind::Api:
        return text + " (HTTP " + std::to_string(status) + ")";
    case RegisterError::Kind::Unexpected:
        break;
    }
    return "unexpected answer from the register server";
}

std::string root_key_changed_text(std::string_view server_txt_path) {
    return "The server's root key changed. If it was set up again on purpose, delete " + std::string(server_txt_path);
}

std::string server_text(std::string_view bytes, std::size_t limit) {
    std::string out;
    while (!bytes.empty()) {
        auto [c, n] = next_char(bytes);
        std::string one;
        put_utf8(one, c);
        if (out.size() + one.size() > limit) {
            out += "\u2026";
            break;
        }
        out += one;
        bytes.remove_prefix(n);
    }
    return out;
}

std::string quoted_escaped(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        auto [c, n] = next_char(text);
        text.remove_prefix(n);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        if (is_unprintable(c)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", unsigned(c));
            out += hex;
        } else {
            put_utf8(out, c);
        }
    }
    return out + "\"";
}

}  // namespace bv::reg
