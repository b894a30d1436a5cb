#pragma once
// The remote page's rules, apart from the page: what the connect button
// makes of the partner field, the chips of recent targets, and the texts
// that the cards and the session view show. Texts come from the
// application's tables in the current language.

#include <bv/app/core/events.hpp>
#include <bv/app/server/records.hpp>
#include <bv/app/state/settings.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::screens::remote {

// The target of a typed partner field: trimmed; digits and spaces only lose
// their spaces (an id in groups of three), anything else (an address, a
// host name) keeps its inner spaces. None when nothing is left.
std::optional<std::string> connect_target(std::string_view field);

struct Chip {
    bool book = false;  // an address-book entry, else a recent target
    std::string target;
    std::string label;
    bool removable = false;
    friend bool operator==(const Chip&, const Chip&) = default;
};
inline constexpr std::size_t max_chips = 8;
// The book's entries first, then the recent targets that are no book entry;
// at most max_chips. A chip without a name shows the id's display form.
std::vector<Chip> recent_chips(const std::vector<app::BookEntry>& book, const std::vector<app::Recent>& recent);

// The access password as the card shows it: "—" when none is known, the
// password when shown, else one bullet per character.
std::string password_text(const std::optional<std::string>& password, bool shown);

// "1920 × 1080 · <rate>" from a video event; "screen.waiting" without a size.
std::string picture_text(const std::optional<app::Json>& video);
// The video event's size, 0 when absent.
int video_number(const std::optional<app::Json>& video, std::string_view key);

// The open event's "trust" as a text; an unknown value shown as it is.
std::string trust_text(std::string_view trust);
// "address · transport · trust" of an open event.
std::string open_line(const app::Json& open);
// The open event's "computer" when it holds one, else the target.
std::string shown_name(const app::core::RemoteView& view);
// The head line of the state block.
std::string session_head(const app::core::RemoteView& view);

// A 64-digit identity as the dialog compares it: its first 32 digits in
// four groups of 8.
std::string short_identity(std::string_view identity);

// What the page does with a pending connect request when it is made.
enum class Pending { none, drop, connect };
Pending pending_action(const std::optional<std::string>& request, app::core::Phase phase);

inline bool busy(app::core::Phase phase) {
    return phase == app::core::Phase::connecting || phase == app::core::Phase::open;
}

}  // namespace bv::screens::remote
