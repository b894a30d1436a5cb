#include "remote_page_rules.hpp"

#include <bv/app/core/show_id.hpp>
#include <bv/app/text_rules.hpp>
#include <bv/app/texts.hpp>

#include <QString>

#include <cmath>

namespace bv::screens::remote {

namespace {


std::string number_text(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

double number(const std::optional<app::Json>& event, std::string_view key) {
    if (!event || !event->is_object()) return 0;
    const auto it = event->find(key);
    if (it == event->end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0;
}

std::string text(const app::Json& event, std::string_view key) {
    return app::core::text_of(event, key).value_or("");
}

}  // namespace

std::optional<std::string> connect_target(std::string_view field) {
    // Unicode white space is QString's to judge: trimmed there.
    const std::string trimmed =
        QString::fromUtf8(field.data(), qsizetype(field.size())).trimmed().toStdString();
    if (trimmed.empty()) return std::nullopt;
    bool id = true;
    for (char c : trimmed) id = id && ((c >= '0' && c <= '9') || c == ' ');
    if (!id) return trimmed;
    std::string digits;
    for (char c : trimmed)
        if (c != ' ') digits += c;
    return digits;
}

std::vector<Chip> recent_chips(const std::vector<app::BookEntry>& book, const std::vector<app::Recent>& recent) {
    std::vector<Chip> chips;
    for (const auto& e : book) {
        if (chips.size() == max_chips) return chips;
        chips.push_back({true, e.partner_id, e.name.empty() ? app::core::display_id(e.partner_id) : e.name, false});
    }
    for (const auto& r : recent) {
        if (chips.size() == max_chips) break;
        bool in_book = false;
        for (const auto& e : book) in_book = in_book || e.partner_id == r.target;
        if (in_book) continue;
        chips.push_back({false, r.target, r.name.empty() ? app::core::display_id(r.target) : r.name, true});
    }
    return chips;
}

std::string password_text(const std::optional<std::string>& password, bool shown) {
    if (!password) return "\u2014";
    if (shown) return *password;
    std::string out;
    const auto n = app::grapheme_count(QString::fromStdString(*password));
    for (qsizetype i = 0; i < n; ++i) out += "\u2022";
    return out;
}

int video_number(const std::optional<app::Json>& video, std::string_view key) {
    const double v = number(video, key);
    return v > 0 && v < 1e9 ? int(v) : 0;
}

std::string picture_text(const std::optional<app::Json>& video) {
    const int width = video_number(video, "width"), height = video_number(video, "height");
    if (width <= 0) return app::texts().t("screen.waiting");
    std::string out = std::to_string(width) + " \u00d7 " + std::to_string(height);
    const double fps = number(video, "fps");
    if (fps > 0)
        out += " \u00b7 " + app::texts().t("screen.rate", {{"fps", number_text(fps)},
                                                         {"kbps", number_text(number(video, "kbps"))}});
    return out;
}

std::string trust_text(std::string_view trust) {
    if (trust == "bound") return app::texts().t("trust.bound");
    if (trust == "pinned") return app::texts().t("trust.pinned");
    if (trust == "unknown") return app::texts().t("trust.unknown");
    return std::string(trust);
}

std::string open_line(const app::Json& open) {
    return text(open, "address") + " \u00b7 " + text(open, "transport") + " \u00b7 " +
           trust_text(text(open, "trust"));
}

std::string shown_name(const app::core::RemoteView& view) {
    if (view.open) {
        const std::string computer = text(*view.open, "computer");
        if (!computer.empty()) return computer;
    }
    return view.target;
}

std::string session_head(const app::core::RemoteView& view) {
    using app::core::Phase;
    switch (view.phase) {
        case Phase::connecting:
            return app::texts().t("remote.connecting", {{"target", view.target}});
        case Phase::open:
            return app::texts().t("remote.connected", {{"name", shown_name(view)}});
        default:
            return app::texts().t(view.open ? "remote.ended" : "remote.notConnected");
    }
}

std::string short_identity(std::string_view identity) {
    const std::string_view head = identity.substr(0, 32);
    std::string out;
    for (std::size_t i = 0; i < head.size(); i += 8) {
        if (i) out += ' ';
        out += head.substr(i, 8);
    }
    return out;
}

Pending pending_action(const std::optional<std::string>& request, app::core::Phase phase) {
    if (!request) return Pending::none;
    return busy(phase) ? Pending::drop : Pending::connect;
}

}  // namespace bv::screens::remote
