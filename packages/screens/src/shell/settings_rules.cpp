#include <bv/screens/settings_rules.hpp>

#include <bv/app/text_rules.hpp>

#include <algorithm>

namespace bv::screens {

std::vector<std::string_view> settings_tabs(const Signed& s) {
    std::vector<std::string_view> tabs = {"general", "computer", "connection", "notifications"};
    if (s.token && s.user && s.admin && !s.link_server) tabs.push_back("organization");
    tabs.push_back("advanced");
    return tabs;
}

std::string_view chosen_tab(std::span<const std::string_view> tabs, const std::optional<std::string>& sub) {
    if (tabs.empty()) return {};
    if (sub) {
        auto it = std::find(tabs.begin(), tabs.end(), std::string_view(*sub));
        if (it != tabs.end()) return *it;
    }
    return tabs.front();
}

std::optional<std::string> own_name_rule(const QString& text) {
    if (app::grapheme_count(text.trimmed()) > 64) return "common.max64";
    return std::nullopt;
}

std::optional<std::string> stored_own_name(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t.toStdString();
}

std::optional<std::string> fixed_password_rule(const QString& text) {
    if (app::grapheme_count(text) < 6) return "settings.fixedRule";
    return std::nullopt;
}

UpdateTab update_tab(const UpdateView& v) {
    UpdateTab t;
    const auto& r = v.release;
    const bool versioned = r && r->version && !r->version->empty();
    const auto download = r ? r->download() : std::nullopt;
    if (v.checking) {
        t.state_key = "update.checking";
    } else if (v.error) {
        t.state_key = "update.failed";
    } else if (!r) {
        t.state_key = "update.notChecked";
    } else if (!versioned) {
        t.state_key = "update.noneYet";
    } else if (v.newer) {
        t.state_key = "update.newer";
        t.version = *r->version;
    } else if (!v.app_version.empty()) {
        t.state_key = "update.upToDate";
    } else {
        t.state_key = "update.latestIs";
        t.version = *r->version;
    }
    t.primary_icon = v.newer;
    t.check_enabled = !v.checking;
    t.download = v.newer && download.has_value();
    t.reinstall = !v.newer && versioned && download.has_value();
    t.no_download = versioned && !download;
    t.published = versioned && r->published.has_value();
    return t;
}

}  // namespace bv::screens
