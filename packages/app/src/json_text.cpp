#include "json_text.hpp"

namespace bv::app::detail {

bool valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        char32_t c;
        if ((lead >> 5) == 6) n = 2, c = lead & 0x1F;
        else if ((lead >> 4) == 14) n = 3, c = lead & 0x0F;
        else if ((lead >> 3) == 30) n = 4, c = lead & 0x07;
        else return false;
        if (std::size_t(end - p) < n) return false;
        for (std::size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        p += n;
    }
    return true;
}

namespace {
// The deepest nesting of arrays and objects, strings skipped; stops counting past `limit`.
int nesting(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}
}  // namespace

std::optional<Json> decode_json(std::string_view bytes) {
    constexpr int limit = 64;
    if (!valid_utf8(bytes) || nesting(bytes, limit) > limit) return std::nullopt;
    auto value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace bv::app::detail
