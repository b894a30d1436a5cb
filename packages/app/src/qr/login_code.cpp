#include <bv/app/qr/login_code.hpp>

#include <bv/base/utf8.hpp>

#include <uriparser/Uri.h>

#include "../trim.hpp"

#include <algorithm>
#include <cmath>

namespace bv::app {

namespace {

constexpr std::string_view scheme = "belvantor";
constexpr std::string_view host = "connect";
constexpr std::size_t max_password_units = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool nine_digits(std::string_view s) { return s.size() == 9 && std::all_of(s.begin(), s.end(), is_digit); }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

using detail::trim;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

namespace Uri {

struct Parts {
    std::string scheme, host, query;  // as written, still encoded
};

std::string_view range(const UriTextRangeA& r) {
    return r.first ? std::string_view(r.first, std::size_t(r.afterLast - r.first)) : std::string_view{};
}

// One URI after RFC 3986; none when the text is not one.
std::optional<Parts> parse(std::string_view text) {
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) != URI_SUCCESS)
        return std::nullopt;
    Parts parts{std::string(range(uri.scheme)), std::string(range(uri.hostText)), std::string(range(uri.query))};
    uriFreeUriMembersA(&uri);
    return parts;
}

}  // namespace Uri

// Form encoding: a space as "+", the unreserved characters as they are,
// every other byte as "%XX".
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ') {
            out.push_back('+');
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(char(c)) || c == '-' || c == '.' ||
                   c == '_' || c == '~') {
            out.push_back(char(c));
        } else {
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The URI parser has refused a "%" without two hexadecimal digits.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The value of one query parameter; a name given twice keeps its last value.
std::optional<std::string> parameter(std::string_view query, std::string_view name) {
    std::optional<std::string> value;
    while (true) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != 0 && !pair.empty()) {
            const auto key = form_decode(pair.substr(0, eq));
            if (key == name) value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return value;
        query.remove_prefix(amp + 1);
    }
}

// Characters as UTF-16 units; none for a text that is not UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
    std::size_t units = 0;
    while (!text.empty()) {
        const auto c = base::utf8_next(text);
        if (!c.well_formed) return std::nullopt;
        units += c.code >= 0x10000 ? 2 : 1;
        text.remove_prefix(c.length);
    }
    return units;
}

}  // namespace

std::string login_qr(std::string_view partner_id, std::string_view password) {
    std::string id;
    for (char c : partner_id)
        if (c != ' ') id.push_back(c);
    return std::string(scheme) + "://" + std::string(host) + "?id=" + form_encode(id) + "&pw=" + form_encode(password);
}

std::optional<LoginCode> parse_login_qr(std::string_view text) {
    const auto trimmed = trim(text);
    std::string reduced;
    for (char c : trimmed)
        if (!is_space(c) && c != '-') reduced.push_back(c);
    if (nine_digits(reduced)) return LoginCode{reduced, std::nullopt};

    const auto parsed = Uri::parse(trimmed);
    if (!parsed) return std::nullopt;
    if (lower(parsed->scheme) != scheme || lower(parsed->host) != host) return std::nullopt;
    const std::string_view q = parsed->query;
    std::string id;
    for (char c : parameter(q, "id").value_or(""))
        if (c != ' ') id.push_back(c);
    if (!nine_digits(id)) return std::nullopt;
    LoginCode code{std::move(id), parameter(q, "pw")};
    if (code.password) {
        const auto units = utf16_units(*code.password);
        if (!units || *units == 0 || *units > max_password_units) code.password.reset();
    }
    return code;
}

std::vector<PictureSize> qr_search_sizes(int width, int height) {
    std::vector<PictureSize> sizes;
    const int longer = std::max(width, height);
    if (longer <= 0) return sizes;
    for (int side : {std::min(longer, 1600), 800}) {
        if (side > longer) continue;
        if (side == longer) {
            sizes.push_back({width, height});
        } else if (width >= height) {
            sizes.push_back({side, std::max(1, int(std::lround(double(height) * side / width)))});
        } else {
            sizes.push_back({std::max(1, int(std::lround(double(width) * side / height))), side});
        }
    }
    // A picture of exactly 800 is tried once.
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

}  // namespace bv::app
