#include <bv/screens/settings_model.hpp>

#include <bv/app/core/binding.hpp>
#include <bv/app/core/folders.hpp>
#include <bv/app/core/day_log.hpp>
#include <bv/app/server/address.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>
#include <bv/screens/settings_rules.hpp>

#include <QTimer>

#include <filesystem>

namespace bv::screens {

namespace {

std::optional<std::string> sub_of(const app::AppState& state) {
    const QVariant sub = state.property("sub");
    if (sub.isNull() || !sub.isValid()) return std::nullopt;
    return sub.toString().toStdString();
}

std::vector<std::string_view> tabs_of(const app::AppState& state) {
    const bool link = state.api().is_link();
    return settings_tabs({.token = state.api().token().has_value(),
                          .user = state.property("username").isValid() && !state.property("username").isNull(),
                          .admin = state.property("admin").toBool(),
                          .link_server = link});
}

int index_of(std::span<const std::string_view> tabs, std::string_view key) {
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i] == key) return int(i);
    return 0;
}

QString version_text(const std::string& version) {
    return version.empty() ? Common::t("update.devBuild") : QString::fromStdString(version);
}

}  // namespace

SettingsModel::SettingsModel(QObject* parent) : SettingsModel(App::state(), parent) {}

SettingsModel::SettingsModel(app::AppState& state, QObject* parent) : QObject(parent), state_(&state) {
    const auto tabs = tabs_of(state);
    first_tab_ = index_of(tabs, chosen_tab(tabs, sub_of(state)));
    connect(&state, &app::AppState::changed, this, &SettingsModel::changed);
    connect(&state, &app::AppState::updatesChanged, this, &SettingsModel::changed);
    // Asked for after the first frame, as reading them may touch the disk.
    QTimer::singleShot(0, this, [this] {
        const auto f = app::core::folders();
        folders_[0] = QString::fromStdString(f.settings_dir.string());
        folders_[1] = QString::fromStdString(f.core_dir.string());
        folders_[2] = QString::fromStdString(f.log_dir.string());
        emit foldersChanged();
    });
}

QStringList SettingsModel::tabs() const {
    QStringList out;
    if (!state_) return out;
    for (auto t : tabs_of(*state_)) out.push_back(QString::fromLatin1(t.data(), qsizetype(t.size())));
    return out;
}

bool SettingsModel::fixed() const { return state_ && state_->settings().fixed_password.has_value(); }

QString SettingsModel::notify_note() const {
    return Common::t(state_ && state_->web() ? "notify.savedBoth" : "notify.savedHere");
}

QString SettingsModel::app_version() const { return state_ ? version_text(state_->app_version()) : QString(); }

QString SettingsModel::core_version() const {
    if (auto core = app::core::Core::instance()) {
        const std::string v = core->version();
        return QString::fromStdString(v.empty() ? "?" : v);
    }
    return QString::fromStdString(app::core::Core::missing_text().value_or(""));
}

void SettingsModel::rename() {
    if (!state_) return;
    Common::instance().ask_text(
        Common::t("settings.nameTitle"), Common::t("settings.nameLabel"),
        [](const QString& text) -> std::optional<QString> {
            if (auto e = own_name_rule(text)) return Common::t(e->c_str());
            return std::nullopt;
        },
        QString::fromStdString(state_->shown_name()), false,
        [state = state_](std::optional<QString> text) {
            if (!state || !text) return;
            const auto name = stored_own_name(*text);
            state->update({{"computerName", name ? QVariant(QString::fromStdString(*name)) : QVariant()}});
            if (state->hosting()) state->start_host();
        });
}

void SettingsModel::chooseFixed() {
    if (!state_) return;
    const auto current = state_->settings().fixed_password;
    Common::instance().ask_text(
        Common::t("settings.fixedTitle"), Common::t("settings.fixedLabel"),
        [](const QString& text) -> std::optional<QString> {
            if (auto e = fixed_password_rule(text)) return Common::t(e->c_str());
            return std::nullopt;
        },
        current ? QString::fromStdString(*current) : QString(), true,
        [state = state_](std::optional<QString> text) {
            if (!state || !text) return;
            state->update({{"fixedPassword", *text}});
            state->incoming().setPassword(text->toStdString());
        });
}

void SettingsModel::chooseTemporary() {
    if (!state_) return;
    state_->update({{"fixedPassword", QVariant()}});
    state_->incoming().setPassword(std::nullopt);
}

void SettingsModel::openFolder(const QString& path) {
    if (path.isEmpty()) return;
    std::error_code ec;
    std::filesystem::create_directories(path.toStdString(), ec);
    if (ec) return;
    if (!Common::openExternal(path)) Common::instance().copy(path, Common::t("advanced.folder"));
}

HelpModel::HelpModel(QObject* parent) : HelpModel(App::state(), parent) {}

HelpModel::HelpModel(app::AppState& state, QObject* parent) : QObject(parent), state_(&state) {
    first_tab_ = index_of(help_tabs, chosen_tab(help_tabs, sub_of(state)));
    connect(&state, &app::AppState::updatesChanged, this, &HelpModel::changed);
    connect(&state, &app::AppState::changed, this, &HelpModel::changed);
}

namespace {

UpdateTab tab_of(const app::AppState* state) {
    if (!state) return {};
    const auto& u = state->updates();
    return update_tab({.checking = u.checking(),
                       .release = u.release(),
                       .error = u.error(),
                       .newer = u.newer(state->app_version()),
                       .app_version = state->app_version()});
}

}  // namespace

QString HelpModel::this_version() const { return state_ ? version_text(state_->app_version()) : QString(); }

QString HelpModel::about_version() const {
    if (!state_ || state_->app_version().empty()) return Common::t("update.devBuild");
    return Common::t("about.version", {{"version", QString::fromStdString(state_->app_version())}});
}

QString HelpModel::state_text() const {
    const UpdateTab t = tab_of(state_);
    return Common::t(t.state_key, {{"version", QString::fromStdString(t.version)}});
}

bool HelpModel::state_highlighted() const { return tab_of(state_).primary_icon; }

QString HelpModel::error() const {
    return state_ && state_->updates().error() ? QString::fromStdString(*state_->updates().error()) : QString();
}

QString HelpModel::published() const {
    if (!tab_of(state_).published) return {};
    return Common::t("update.published", {{"date", QString::fromStdString(*state_->updates().release()->published)}});
}

QString HelpModel::notes() const {
    if (!state_ || !state_->updates().release()) return {};
    return QString::fromStdString(state_->updates().release()->notes.value_or(""));
}

bool HelpModel::check_enabled() const { return tab_of(state_).check_enabled; }

QString HelpModel::download_text() const {
    if (!tab_of(state_).download) return {};
    return Common::t("update.download", {{"version", QString::fromStdString(*state_->updates().release()->version)}});
}

bool HelpModel::reinstall() const { return tab_of(state_).reinstall; }
bool HelpModel::no_download() const { return tab_of(state_).no_download; }
QString HelpModel::website() const { return state_ ? QString::fromStdString(state_->web_base()) : QString(); }

void HelpModel::download() {
    if (!state_ || !state_->updates().release()) return;
    if (auto address = state_->updates().release()->download()) openLink(QString::fromStdString(*address));
}

void HelpModel::openLink(const QString& address) {
    if (address.isEmpty()) return;
    if (!Common::openExternal(address)) Common::instance().copy(address, Common::t("common.link"));
}

}  // namespace bv::screens
