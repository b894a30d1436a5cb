#pragma once
// The settings and help pages' rules: which tabs there are and which one
// opens, the computer-name and fixed-password rules, and the update tab's
// state line and buttons.

#include <bv/app/server/web.hpp>

#include <QString>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::screens {

struct Signed {
    bool token = false, user = false, admin = false;
    bool link_server = true;  // the current server is the link service
};

// In the page's order; "organization" only for an administrator of an
// organisation server.
std::vector<std::string_view> settings_tabs(const Signed& signed_in);
inline constexpr std::string_view help_tabs[] = {"how", "update", "about"};
// The tab whose key is `sub`, else the first.
std::string_view chosen_tab(std::span<const std::string_view> tabs, const std::optional<std::string>& sub);

// This computer's name: trimmed, at most 64 user-perceived characters
// ("common.max64"); empty passes.
std::optional<std::string> own_name_rule(const QString& text);
// What a rename stores: the trimmed name, none for blanks only.
std::optional<std::string> stored_own_name(const QString& text);
// As typed, at least 6 user-perceived characters ("settings.fixedRule").
std::optional<std::string> fixed_password_rule(const QString& text);

struct UpdateView {
    bool checking = false;
    std::optional<app::Release> release;
    std::optional<std::string> error;
    bool newer = false;
    std::string app_version;  // empty for a development build
};

struct UpdateTab {
    const char* state_key = "";  // the state line's text key
    std::string version;         // its {version}, when it has one
    bool primary_icon = false;   // the icon in the primary colour
    bool check_enabled = true;
    bool download = false;   // "update.download"
    bool reinstall = false;  // "update.reinstall"
    bool no_download = false;  // the note "update.noDownload"
    bool published = false;    // the "update.published" line
};

UpdateTab update_tab(const UpdateView& view);

}  // namespace bv::screens
