#include <bv/register/identifiers.hpp>

#include <bv/register/constants.hpp>

#include <bv/base/bytes.hpp>
#include <bv/crypto/state_file.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bv::reg {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The length of the white-space character at the start of text, or 0. Only
// one-, two- and three-byte forms can be white space.
std::size_t white_space_at(std::string_view text) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty()) return 0;
    if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
    const auto cont = [&](std::size_t i) { return i < text.size() && (b(i) & 0xc0) == 0x80; };
    if ((b(0) & 0xe0) == 0xc0 && cont(1)) {
        const char32_t c = char32_t(b(0) & 0x1f) << 6 | (b(1) & 0x3f);
        return c >= 0x80 && is_white_space(c) ? 2 : 0;
    }
    if ((b(0) & 0xf0) == 0xe0 && cont(1) && cont(2)) {
        const char32_t c = char32_t(b(0) & 0x0f) << 12 | char32_t(b(1) & 0x3f) << 6 | (b(2) & 0x3f);
        return c >= 0x800 && is_white_space(c) ? 3 : 0;
    }
    return 0;
}

// The length of the white-space character that ends text, or 0.
std::size_t white_space_before(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
        if (white_space_at(text.substr(text.size() - n)) == n) return n;
    return 0;
}

}  // namespace

std::optional<Key32> parse_hex32(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto bytes = base::from_hex(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Key32 key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Key32 link_root_key() {
    auto key = parse_hex32(constants::link_root_key_hex);
    if (!key) {
        std::fputs("a valid built-in key\n", stderr);
        std::abort();
    }
    return *key;
}

std::string format_partner_id(std::uint32_t id) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(id));
    const std::string_view d(digits, 9);
    std::string out;
    out.reserve(11);
    out.append(d.substr(0, 3)).append(" ").append(d.substr(3, 3)).append(" ").append(d.substr(6, 3));
    return out;
}

std::optional<std::uint32_t> parse_partner_id(std::string_view text) {
    const auto digits = remove_white_space(text);
    if (digits.size() != 9) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint32_t(c - '0');
    }
    if (value < 100000000) return std::nullopt;
    return value;
}

std::string remove_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (auto n = white_space_at(text)) {
            text.remove_prefix(n);
        } else {
            out.push_back(text.front());
            text.remove_prefix(1);
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    while (auto n = white_space_at(text)) text.remove_prefix(n);
    while (auto n = white_space_before(text)) text.remove_suffix(n);
    return text;
}

std::optional<crypto::Signed> decode_signed_hex(std::string_view text) {
    auto bytes = base::from_hex(text);
    if (!bytes) return std::nullopt;
    auto record = crypto::decode_signed(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::vector<std::string> announced_addresses(std::span<const lan::IpAddress> interfaces) {
    std::vector<lan::IpAddress> kept;
    for (const auto& ip : interfaces) {
        if (ip.is_v4()) {
            const auto v4 = ip.to_v4();
            if (v4.is_unspecified() || (v4.to_uint() >> 24) == 127) continue;
            kept.push_back(ip);
        } else {
            const auto v6 = ip.to_v6();
            if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local()) continue;
            // Only link-local addresses need a scope; the announced text has none.
            kept.push_back(boost::asio::ip::address_v6(v6.to_bytes()));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.is_v4() && !b.is_v4(); });
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const auto& ip : kept) out.push_back(ip.to_string());
    return out;
}

std::vector<std::string> local_addresses() {
    const auto interfaces = lan::interface_addresses();
    return announced_addresses(interfaces);
}

void parse_key_lines(std::string_view text, KeyLines& lines) {
    for (auto line : crypto::split_state_lines(text)) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto value = trim_white_space(line.substr(space + 1));
        lines.insert_or_assign(std::string(line.substr(0, space)), std::string(value));
    }
}

}  // namespace bv::reg
