#pragma once
// The application's settings file "app.json": the fields it holds, their
// reader (which stops at the first misfit and keeps what it read before)
// and their writer (the 16 keys in their fixed order, compact), and the
// pure operations on the recent list and the local address book.

#include <bv/app/server/records.hpp>
#include <bv/app/state/sealed.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::app {

enum class ThemeMode { system, light, dark };
std::string_view theme_name(ThemeMode mode);

// A recent connection target: a partner identifier or an address as typed,
// and the computer's name (empty when none is known).
struct Recent {
    std::string target;
    std::string name;
    friend bool operator==(const Recent&, const Recent&) = default;
};

// Which server the application talks to: the link service (as stored, its
// host alone or with ":443") or an organisation server with its pin.
struct ServerChoice {
    std::string address;
    std::optional<std::string> pin;
    std::optional<std::string> token;  // in clear, in memory only
    friend bool operator==(const ServerChoice&, const ServerChoice&) = default;
};

// Where the link service is: the build's host on port 443, or a test's.
struct LinkService {
    std::string host;
    std::uint64_t port = 443;
    bool is(std::string_view address) const;
    // The address as the settings hold it: the host alone on port 443.
    std::string address() const;
};
LinkService build_link_service();

// The fields of the settings file, at their initial values.
struct Settings {
    ServerChoice server;  // address = the link service's host, no pin, no token
    std::optional<std::string> username;
    bool admin = false;
    ThemeMode theme = ThemeMode::system;
    std::optional<std::string> language;
    bool check_updates = true;
    bool allow_at_start = true;
    std::optional<std::string> fixed_password;
    std::optional<std::string> computer_name;
    bool notify_sessions = true;
    bool notify_news = true;
    bool notify_account = true;
    std::vector<Recent> recent;  // newest first
    std::vector<BookEntry> local_book;

    static Settings initial(const LinkService& link);
    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads the text of "app.json" over `initial`. Fields are read in a fixed
// order and each is set as soon as it is read; the first failure (not JSON,
// not an object, a value of another type) ends the reading, leaving every
// later field as it was. A stored organisation server without a pin gives
// way to the link service, and neither its token nor the user name is read.
// A sealed value that does not open under `key` (none: no key) reads as
// absent; the rest is still read.
Settings read_settings(std::string_view text, const Settings& initial, const LinkService& link,
                       const ProtectionKey* key);

// The whole document, compact. Without a key the two protected values are
// written as null: never in clear.
std::string write_settings(const Settings& settings, const ProtectionKey* key);

// The recent list after a session to `target` opened: the entry first, an
// empty name taken from an older entry of that target, no other entry of
// that target, at most 8 entries.
std::vector<Recent> add_recent(const std::vector<Recent>& list, std::string target, std::string name);
std::vector<Recent> remove_recent(const std::vector<Recent>& list, std::string_view target);
inline constexpr std::size_t max_recent = 8;

// The local book with `partner_id` (spaces removed) added or renamed: moved
// to the end, keeping the added time of an entry it replaces.
std::vector<BookEntry> book_add_local(const std::vector<BookEntry>& book, std::string_view partner_id,
                                      std::string name, std::int64_t now_ms);
std::vector<BookEntry> book_remove_local(const std::vector<BookEntry>& book, std::string_view partner_id);

// "alice@example.com" -> "a•••@example.com"; anything that is not one
// address, or is masked already, stays as it is.
std::string mask_email(std::string_view text);

}  // namespace bv::app
