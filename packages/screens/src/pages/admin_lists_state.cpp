/*
 * Backs the administrator's two lists, computers and user accounts. In both classes load fetches
 * into an optional that stays empty until the first success, and rows turns the records into maps
 * for QML. Most changes go through then, which sends one request and calls load again when it
 * succeeds, so the lists are never edited locally. Prompts and confirmations come back through
 * callbacks that check a QPointer before they touch the object.
 */
#include "admin_lists_state.hpp"

#include "page_api.hpp"

#include <bv/app/server/address.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/app/text_rules.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>

#include <QDateTime>
#include <QPointer>

namespace bv::screens {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
QString shown_id(qint64 id) { return q(app::show_partner_id(id)); }
}  // namespace

// Returns a text key, or nullopt when the name passes. Blankness is judged on the trimmed text but
// the length on the raw text: 64 letters and a trailing space count as 65 and are refused,
// although rename would send only the 64.
std::optional<std::string> computer_name_rule(const QString& text) {
    if (text.trimmed().isEmpty()) return "all.enterName";
    if (app::grapheme_count(text) > 64) return "common.max64";
    return std::nullopt;
}

QString user_subtitle(const app::User& u, std::int64_t now) {
    // Only exactly 1 takes the singular text; 0 computers use the plural one.
    QString out = Common::t(u.admin ? "account.admin" : "account.user") + QStringLiteral(" \u00b7 ") +
                  Common::t(u.computers == 1 ? "users.computer" : "users.computers",
                            {{"n", QString::number(u.computers)}});
    // Both times are in seconds since the epoch in the call from rows. A lock that ends exactly at
    // now no longer shows.
    if (u.locked_until > now) out += QStringLiteral(" \u00b7 ") + Common::t("users.locked");
    return out;
}

// All computers.

QVariantList AllComputersState::rows() const {
    QVariantList out;
    // Before the first successful load the list is empty; loaded() tells that apart from a server
    // with no computers.
    if (!computers_) return out;
    for (const app::Computer& c : *computers_) {
        QVariantList accounts, candidates;
        for (const auto& a : c.accounts) accounts.push_back(QVariantMap{{"id", qint64(a.id)}, {"username", q(a.username)}});
        // Candidates are the users not yet linked to this computer, matched by id. With users 1, 2
        // and 3 and account 2 linked, the candidates are 1 and 3.
        for (const auto& u : users_) {
            const bool linked = std::ranges::any_of(c.accounts, [&](const app::Account& a) { return a.id == u.id; });
            if (!linked) candidates.push_back(QVariantMap{{"id", qint64(u.id)}, {"username", q(u.username)}});
        }
        QStringList addresses;
        for (const auto& a : c.addresses) addresses << q(a);
        QString subtitle = shown_id(c.partner_id) + QStringLiteral(" \u00b7 ") + q(c.os) + QStringLiteral(" \u00b7 ") +
                           addresses.join(QStringLiteral(", "));
        if (!c.online)
            subtitle += QStringLiteral(" \u00b7 ") + Common::t("linked.lastSeen", {{"when", Common::lastSeen(c.last_seen)}});
        // "id" stays the raw number for the calls back into this class, while the subtitle shows
        // it formatted. "name" may be empty, and "title" then carries the placeholder, so the
        // placeholder is not mistaken for a real name.
        out.push_back(QVariantMap{{"id", qint64(c.partner_id)},
                                  {"name", q(c.name)},
                                  {"title", c.name.empty() ? Common::t("linked.noName") : q(c.name)},
                                  {"subtitle", subtitle},
                                  {"online", c.online},
                                  {"accounts", accounts},
                                  {"candidates", candidates}});
    }
    return out;
}

void AllComputersState::load() {
    // Once begin_load has agreed, each outcome below has to reach end_load exactly once.
    if (!begin_load()) return;
    // Both lists or neither: the users are asked only after the computers came.
    run_call<std::vector<app::Computer>>(
        this, [](app::ServerApi& api, auto done) { api.all_computers(done); }, std::nullopt,
        [this](app::ApiResult<std::vector<app::Computer>> computers) {
            // The lists of the last successful load stay in place, here and when the users fail to
            // come.
            if (!computers) {
                return end_load();
            }
            // The computers wait inside the callback, which is mutable so that they can be moved
            // out again. Storing them at once would let rows pair new computers with old users.
            run_call<std::vector<app::User>>(
                this, [](app::ServerApi& api, auto done) { api.users(done); }, std::nullopt,
                [this, computers = std::move(*computers)](app::ApiResult<std::vector<app::User>> users) mutable {
                    if (users) {
                        computers_ = std::move(computers);
                        users_ = std::move(*users);
                    }
                    end_load();
                });
        });
}

// Sends one change and reloads after a success. After a failure the rows stay as they are, since
// nothing was altered locally beforehand.
template <typename Call>
void AllComputersState::then(Call call, QString done_text) {
    run_call<void>(this, std::move(call), std::move(done_text), [this](app::ApiResult<void> r) {
        if (r) load();
    });
}

// The ids make the request; the two names serve only the success message. The same holds for
// unlink.
void AllComputersState::link(qint64 id, qint64 user, const QString& name, const QString& user_name) {
    then([id, user](app::ServerApi& api, auto done) { api.link(id, user, done); },
         Common::t("all.linked", {{"name", name}, {"user", user_name}}));
}

void AllComputersState::unlink(qint64 id, qint64 user, const QString& name, const QString& user_name) {
    then([id, user](app::ServerApi& api, auto done) { api.unlink(id, user, done); },
         Common::t("all.unlinked", {{"name", name}, {"user", user_name}}));
}

void AllComputersState::rename(qint64 id, const QString& name) {
    // The prompt may be answered after this object is gone.
    QPointer self(this);
    auto rule = [](const QString& t) -> std::optional<QString> {
        auto key = computer_name_rule(t);
        return key ? std::optional<QString>(Common::t(key->c_str())) : std::nullopt;
    };
    Common::instance().ask_text(Common::t("all.renameTitle", {{"id", shown_id(id)}}), Common::t("book.name"), rule,
                                name, false, [self, id](std::optional<QString> typed) {
                                    if (!self || !typed) return;
                                    // Trimmed only here; the rule has already made sure that
                                    // something is left.
                                    const std::string fresh = typed->trimmed().toStdString();
                                    self->then([id, fresh](app::ServerApi& api, auto done) { api.rename(id, fresh, done); },
                                               Common::t("all.renamed"));
                                });
}

void AllComputersState::remove(qint64 id, const QString& name) {
    QPointer self(this);
    Common::instance().confirm(Common::t("all.removeTitle", {{"name", name}}), Common::t("all.removeText"),
                               Common::t("book.remove"), [self, id, name](bool yes) {
                                   // Both a refusal and a destroyed object end it before any
                                   // request. The id and name are captured by value because the
                                   // arguments are gone by the time the answer comes.
                                   if (!self || !yes) return;
                                   self->then([id](app::ServerApi& api, auto done) { api.delete_computer(id, done); },
                                              Common::t("all.removed", {{"name", name}}));
                               });
}

// Users.

QVariantList UsersState::rows() const {
    QVariantList out;
    if (!users_) return out;
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // Without a stored user name no row counts as the user's own.
    const auto me = App::state().settings().username;
    for (const app::User& u : *users_) {
        // Matched by name, not by id, as the settings are read here for the name only. QML can
        // hand this flag back to setPassword, where it decides between a sign-out and a reload.
        const bool own = me && *me == u.username;
        out.push_back(QVariantMap{{"id", qint64(u.id)},
                                  {"username", q(u.username)},
                                  {"title", own ? Common::t("users.you", {{"name", q(u.username)}}) : q(u.username)},
                                  {"subtitle", user_subtitle(u, now)},
                                  {"admin", u.admin},
                                  {"own", own}});
    }
    return out;
}

void UsersState::load() {
    if (!begin_load()) return;
    run_call<std::vector<app::User>>(
        this, [](app::ServerApi& api, auto done) { api.users(done); }, std::nullopt,
        [this](app::ApiResult<std::vector<app::User>> r) {
            // A failure keeps the previous users, so a list already shown does not vanish.
            if (r) users_ = std::move(*r);
            end_load();
        });
}

// The counterpart of AllComputersState::then. setPassword calls run_call directly instead, because
// a change of one's own password must not end in a reload.
template <typename Call>
void UsersState::then(Call call, QString done_text) {
    run_call<void>(this, std::move(call), std::move(done_text), [this](app::ApiResult<void> r) {
        if (r) load();
    });
}

void UsersState::setPassword(qint64 id, const QString& name, bool own) {
    QPointer self(this);
    auto rule = [](const QString& t) -> std::optional<QString> {
        auto key = app::password_rule(t);
        return key ? std::optional<QString>(Common::t(key->c_str())) : std::nullopt;
    };
    Common::instance().ask_text(
        Common::t("users.newPasswordFor", {{"name", name}}), Common::t("signin.passwordLabelRule"), rule, {}, true,
        [self, id, name, own](std::optional<QString> typed) {
            if (!self || !typed) return;
            const std::string password = typed->toStdString();
            run_call<void>(
                self.data(), [id, password](app::ServerApi& api, auto done) { api.set_password(id, password, done); },
                own ? Common::t("users.ownChanged") : Common::t("users.changed", {{"name", name}}),
                [self, own](app::ApiResult<void> r) {
                    if (!r) return;
                    // The server ended this account's sessions with the change.
                    if (own) return App::state().sign_out(false);
                    if (self) self->load();
                });
        });
}

// `admin` is the present role and the request carries its opposite: true sends false and announces
// "users.nowUser".
void UsersState::toggleAdmin(qint64 id, const QString& name, bool admin) {
    then([id, admin](app::ServerApi& api, auto done) { api.set_admin(id, !admin, done); },
         Common::t(admin ? "users.nowUser" : "users.nowAdmin", {{"name", name}}));
}

void UsersState::remove(qint64 id, const QString& name) {
    QPointer self(this);
    Common::instance().confirm(Common::t("users.deleteTitle", {{"name", name}}), Common::t("users.deleteText"),
                               Common::t("common.delete"), [self, id, name](bool yes) {
                                   if (!self || !yes) return;
                                   self->then([id](app::ServerApi& api, auto done) { api.delete_user(id, done); },
                                              Common::t("users.deleted", {{"name", name}}));
                               });
}

// These two serve the dialog while the user types; add checks again with the rules from app.
QVariant UsersState::nameRule(const QString& text) const { return Common::userNameRule(text); }
QVariant UsersState::passwordRule(const QString& text) const { return Common::passwordRule(text); }

bool UsersState::add(const QString& name, const QString& password, bool admin) {
    // Either rule yielding a key refuses the input, and nothing is sent.
    if (app::user_name_rule(name) || app::password_rule(password)) return false;
    // The name loses its outer blanks, but the password goes out exactly as typed, since blanks
    // may be part of it.
    const std::string user = name.trimmed().toStdString(), pw = password.toStdString();
    then([user, pw, admin](app::ServerApi& api, auto done) { api.add_user(user, pw, admin, done); },
         Common::t("users.added", {{"name", name.trimmed()}}));
    // True means that the request was started, not that the account exists: the server's answer
    // comes through then.
    return true;
}

}  // namespace bv::screens
