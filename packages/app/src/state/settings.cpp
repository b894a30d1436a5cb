/*
 * Reads and writes the settings as one JSON object, and holds the pure list and text helpers that
 * work on them. Reading starts from initial settings and overlays the stored fields in a fixed
 * order until one doesn't fit, so damaged text still gives usable settings. The token and the
 * fixed password pass through seal() and unseal(), with their JSON key as the purpose. The list
 * helpers return new lists and leave their input unchanged.
 */
#include <bv/app/state/settings.hpp>

#include <bv/app/server/address.hpp>
#include <bv/base/utf8.hpp>

#include "../json_text.hpp"

#include <algorithm>
#include <expected>

namespace bv::app {

namespace {

// These names serve both as JSON keys and as sealing purposes. Changing one makes values already
// sealed under it impossible to open.
constexpr std::string_view token_key = "token";
constexpr std::string_view password_key = "fixed_password";

struct Stop {};  // a value of another type: reading ends here
template <typename T>
using Read = std::expected<T, Stop>;

// Treats an absent key and a null alike. The pointer leads into the object and lasts only as long
// as that does.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Three outcomes: a text, an empty optional when there is none, and Stop when the value has
// another type.
Read<std::optional<std::string>> text_or_null(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(Stop{});
    return std::optional<std::string>(v->get<std::string>());
}

Read<bool> flag(const Json& object, std::string_view key, bool fallback) {
    const Json* v = member(object, key);
    if (!v) return fallback;
    if (!v->is_boolean()) return std::unexpected(Stop{});
    return v->get<bool>();
}

// A value that can't be unsealed becomes an empty optional, not a Stop, so losing the key costs
// the secret but not the settings read after it. A value stored in plain text is accepted, and is
// sealed by the next write that has a key.
Read<std::optional<std::string>> protected_value(const Json& object, std::string_view key,
                                                 const ProtectionKey* protection) {
    auto stored = text_or_null(object, key);
    if (!stored || !*stored) return stored;
    return unseal(protection, key, **stored);
}

// An unknown name falls back to system, while a value that isn't text stops the reading.
Read<ThemeMode> theme(const Json& object) {
    auto name = text_or_null(object, "theme");
    if (!name) return std::unexpected(Stop{});
    for (auto mode : {ThemeMode::light, ThemeMode::dark})
        if (*name == theme_name(mode)) return mode;
    return ThemeMode::system;
}

// One misfit item rejects the whole list, so the field keeps what it had before. A missing name is
// allowed and becomes empty.
Read<std::vector<Recent>> recent(const Json& object) {
    std::vector<Recent> list;
    const Json* v = member(object, "recent");
    if (!v) return list;
    if (!v->is_array()) return std::unexpected(Stop{});
    for (const auto& item : *v) {
        if (!item.is_object()) return std::unexpected(Stop{});
        const Json* target = member(item, "target");
        if (!target || !target->is_string()) return std::unexpected(Stop{});
        auto name = text_or_null(item, "name");
        if (!name) return std::unexpected(Stop{});
        list.push_back({target->get<std::string>(), name->value_or("")});
    }
    return list;
}

Read<std::vector<BookEntry>> book(const Json& object) {
    std::vector<BookEntry> list;
    const Json* v = member(object, "book");
    if (!v) return list;
    if (!v->is_array()) return std::unexpected(Stop{});
    for (const auto& item : *v) {
        auto entry = read_book_entry(item);
        if (!entry) return std::unexpected(Stop{});
        list.push_back(std::move(*entry));
    }
    return list;
}

// Sets each field as soon as it is read; the first misfit ends the reading.
Read<void> read_into(Settings& s, const Json& o, const LinkService& link, const ProtectionKey* key) {
    // Moves the value into its field only if the read succeeded; on Stop the field keeps its
    // initial value.
    auto get = [](auto read, auto& field) -> Read<void> {
        if (!read) return std::unexpected(Stop{});
        field = std::move(*read);
        return {};
    };
    Read<void> r;
    // The order decides what survives a misfit. If "language" holds a number, the theme is already
    // set but everything from the language on stays at its initial value. The server comes last,
    // so trouble there costs none of the fields above it.
    if (!(r = get(theme(o), s.theme))) return r;
    if (!(r = get(text_or_null(o, "language"), s.language))) return r;
    if (!(r = get(flag(o, "check_updates", true), s.check_updates))) return r;
    if (!(r = get(flag(o, "allow_at_start", true), s.allow_at_start))) return r;
    if (!(r = get(protected_value(o, password_key, key), s.fixed_password))) return r;
    if (!(r = get(text_or_null(o, "computer_name"), s.computer_name))) return r;
    if (!(r = get(flag(o, "notify_sessions", true), s.notify_sessions))) return r;
    if (!(r = get(flag(o, "notify_news", true), s.notify_news))) return r;
    if (!(r = get(flag(o, "notify_account", true), s.notify_account))) return r;
    if (!(r = get(recent(o), s.recent))) return r;
    if (!(r = get(book(o), s.local_book))) return r;

    // From here on an early return also leaves username and admin unread, since they mean nothing
    // without the server they belong to.
    auto server = text_or_null(o, "server");
    if (!server || !*server) return {};  // the link service stays
    auto pin = text_or_null(o, "pin");
    if (!pin) return {};
    // Worked out before the address is moved away below, and needed again for the user name.
    const bool on_link = link.is(**server);
    if (!*pin && !on_link) return {};  // an organisation server is trusted only by its pin
    auto token = protected_value(o, token_key, key);
    if (!token) return {};
    // Address, pin and token are set together, once all three have been read, so a stored address
    // is never combined with the initial pin or token.
    s.server = {std::move(**server), std::move(*pin), std::move(*token)};

    auto username = text_or_null(o, "username");
    if (!username) return {};
    // Masks a full address found in the file; one that is already masked comes back unchanged.
    if (*username && on_link) *username = mask_email(**username);
    s.username = std::move(*username);
    return get(flag(o, "admin", false), s.admin);
}

Json text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Without a key the value is written as null: a secret is left out rather than stored in plain
// text.
Json sealed_json(const std::optional<std::string>& value, std::string_view purpose, const ProtectionKey* key) {
    if (!value || !key) return nullptr;
    return seal(*key, purpose, *value);
}

// Removes only the ASCII space, so "123 456" becomes "123456"; tabs and other white space stay.
std::string without_spaces(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out.push_back(c);
    return out;
}

// Unicode's white space characters, and U+FEFF in addition.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000 || c == 0xfeff;
}

// Returns a view into the text, so the text must outlive it. For " ab c " begin is 1 and end is 5,
// giving "ab c"; text of nothing but spaces gives an empty view. The loop moves on by the length
// utf8_next reports, which must not be zero.
std::string_view trim_spaces(std::string_view text) {
    // Leading: walk forward; trailing: find the end of the last non-space.
    std::size_t begin = 0, end = 0, at = 0;
    bool seen = false;
    while (at < text.size()) {
        const auto c = base::utf8_next(text.substr(at));
        if (!is_space(c.code)) {
            if (!seen) begin = at;
            seen = true;
            end = at + c.length;
        }
        at += c.length;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

// These names are stored in the settings and compared again by theme(), so changing one loses the
// choice already saved under it.
std::string_view theme_name(ThemeMode mode) {
    switch (mode) {
        case ThemeMode::light: return "light";
        case ThemeMode::dark: return "dark";
        case ThemeMode::system: break;
    }
    return "system";
}

bool LinkService::is(std::string_view address) const { return is_link_server(address, host, port); }

// Port 443 is left out. Otherwise a bare IPv6 host gets brackets, or its colons would run into the
// port: "::1" with port 8443 becomes "[::1]:8443".
std::string LinkService::address() const {
    if (port == 443) return host;
    const bool bare_v6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return (bare_v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

LinkService build_link_service() { return {std::string(build::link_host), 443}; }

Settings Settings::initial(const LinkService& link) {
    Settings s;
    s.server.address = link.address();
    return s;
}

// Has no failure result: text that isn't a JSON object gives the initial settings, and a misfit
// gives what was read up to it. That is why the result of read_into is ignored.
Settings read_settings(std::string_view text, const Settings& initial, const LinkService& link,
                       const ProtectionKey* key) {
    Settings s = initial;
    const auto value = detail::decode_json(text);
    if (value && value->is_object()) (void)read_into(s, *value, link, key);
    return s;
}

// The keys must match those in read_into, though their order need not. Absent texts are written as
// null, which reading treats as not set.
std::string write_settings(const Settings& s, const ProtectionKey* key) {
    Json recent = Json::array();
    for (const auto& r : s.recent) recent.push_back(Json{{"target", r.target}, {"name", r.name}});
    Json book = Json::array();
    for (const auto& e : s.local_book) book.push_back(book_entry_json(e));
    Json o = Json::object();
    o["server"] = s.server.address;
    o["pin"] = text_json(s.server.pin);
    o["token"] = sealed_json(s.server.token, token_key, key);
    o["username"] = text_json(s.username);
    o["admin"] = s.admin;
    o["theme"] = theme_name(s.theme);
    o["language"] = text_json(s.language);
    o["check_updates"] = s.check_updates;
    o["allow_at_start"] = s.allow_at_start;
    o["fixed_password"] = sealed_json(s.fixed_password, password_key, key);
    o["computer_name"] = text_json(s.computer_name);
    o["notify_sessions"] = s.notify_sessions;
    o["notify_news"] = s.notify_news;
    o["notify_account"] = s.notify_account;
    o["recent"] = std::move(recent);
    o["book"] = std::move(book);
    // Texts come from the screens or from a file read as strict UTF-8; a
    // stray byte is replaced rather than failing the save.
    return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Puts the target first and drops its older entry, so a target appears once. Adding A without a
// name to [B, A] gives [A, B], with A keeping its earlier name.
std::vector<Recent> add_recent(const std::vector<Recent>& list, std::string target, std::string name) {
    if (name.empty()) {
        const auto older = std::find_if(list.begin(), list.end(), [&](const Recent& r) { return r.target == target; });
        if (older != list.end()) name = older->name;
    }
    std::vector<Recent> out{{target, std::move(name)}};
    for (const auto& r : list) {
        // The new entry is already counted, so at most max_recent - 1 older ones follow it and the
        // oldest fall off.
        if (out.size() == max_recent) break;
        if (r.target != target) out.push_back(r);
    }
    return out;
}

std::vector<Recent> remove_recent(const std::vector<Recent>& list, std::string_view target) {
    std::vector<Recent> out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out), [&](const Recent& r) { return r.target != target; });
    return out;
}

// Replaces entries with the same id by one at the end of the list. The new name wins, but the time
// of the first such entry is kept; now_ms is used only for an id not yet in the book.
std::vector<BookEntry> book_add_local(const std::vector<BookEntry>& book, std::string_view partner_id,
                                      std::string name, std::int64_t now_ms) {
    const std::string id = without_spaces(partner_id);
    std::vector<BookEntry> out;
    std::optional<std::int64_t> added;
    for (const auto& e : book) {
        if (e.partner_id != id) {
            out.push_back(e);
        } else if (!added) {
            added = e.added_ms;
        }
    }
    out.push_back({id, std::move(name), added.value_or(now_ms)});
    return out;
}

// Compares the id exactly, so it has to be given in the stored form, without spaces.
std::vector<BookEntry> book_remove_local(const std::vector<BookEntry>& book, std::string_view partner_id) {
    std::vector<BookEntry> out;
    std::copy_if(book.begin(), book.end(), std::back_inserter(out),
                 [&](const BookEntry& e) { return e.partner_id != partner_id; });
    return out;
}

std::string mask_email(std::string_view text) {
    constexpr char32_t bullet = 0x2022;
    const auto t = trim_spaces(text);
    std::size_t at = 0, first_length = 0, at_sign = std::string_view::npos;
    bool masked = false;
    while (at < t.size()) {
        const auto c = base::utf8_next(t.substr(at));
        if (is_space(c.code)) return std::string(text);
        if (c.code == '@') {
            if (at == 0 || at_sign != std::string_view::npos) return std::string(text);
            at_sign = at;
        } else if (at == 0) {
            if (c.code == bullet) return std::string(text);
            // The first character may take several bytes, so its length is kept to avoid cutting
            // it in the middle.
            first_length = c.length;
        } else if (at_sign == std::string_view::npos && c.code == bullet) {
            masked = true;
        }
        at += c.length;
    }
    if (at_sign == std::string_view::npos || at_sign + 1 == t.size() || masked) return std::string(text);
    return std::string(t.substr(0, first_length)) + "\u2022\u2022\u2022@" + std::string(t.substr(at_sign + 1));
}

}  // namespace bv::app
