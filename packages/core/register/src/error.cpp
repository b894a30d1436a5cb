#include <bv/register/error.hpp>

#include <bv/base/utf8.hpp>

#include <cstdio>

namespace bv::reg {

namespace {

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
        const auto [c, n, _] = base::utf8_next(bytes);
        std::string one;
        base::put_utf8(one, c);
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
        const auto [c, n, _] = base::utf8_next(text);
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
            base::put_utf8(out, c);
        }
    }
    return out + "\"";
}

}  // namespace bv::reg
