/*
 * Presents the signed-in account to QML and runs its actions. The getters read App::state() afresh
 * on each call, and that state's changed signal is passed on so that bindings read again. The
 * password change is a chain of three prompts in which each answer opens the next, and the request
 * goes out only after the last.
 */
#include "account_state.hpp"

#include "page_api.hpp"

#include <bv/app/state/app_state.hpp>
#include <bv/app/text_rules.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>

#include <QPointer>

namespace bv::screens {

AccountState::AccountState(QObject* parent) : QObject(parent) {
    connect(&App::state(), &app::AppState::changed, this, &AccountState::changed);
}

bool AccountState::signed_in() const {
    const app::AppState& s = App::state();
    return s.api().token().has_value() && s.settings().username.has_value();
}

QString AccountState::username() const {
    return QString::fromStdString(App::state().settings().username.value_or(""));
}

bool AccountState::admin() const { return App::state().settings().admin; }
bool AccountState::on_link() const { return App::state().api().is_link(); }

QString AccountState::subtitle() const {
    if (on_link()) return Common::t("account.link");
    return Common::t(admin() ? "account.admin" : "account.user") + QStringLiteral(" \u00b7 ") +
           QString::fromStdString(App::state().api().address());
}

void AccountState::changePassword() {
    const QString title = Common::t("account.changePassword");
    // The prompts answer through callbacks, and this object may be gone by then, so each step
    // checks self first. A missing answer ends the chain with nothing sent.
    QPointer self(this);
    auto& common = Common::instance();
    common.ask_text(title, Common::t("account.current"), {}, {}, true, [self, title](std::optional<QString> current) {
        if (!self || !current) return;
        auto rule = [](const QString& t) -> std::optional<QString> {
            // password_rule yields a text key when it refuses; nullopt means the text passes.
            auto key = app::password_rule(t);
            return key ? std::optional<QString>(Common::t(key->c_str())) : std::nullopt;
        };
        Common::instance().ask_text(
            title, Common::t("account.new"), rule, {}, true, [self, title, current](std::optional<QString> fresh) {
                if (!self || !fresh) return;
                // Holds its own copy of the new password, as the prompt can outlive the callback
                // that opens it.
                auto same = [fresh](const QString& t) -> std::optional<QString> {
                    if (t != *fresh) return Common::t("signin.differ");
                    return std::nullopt;
                };
                Common::instance().ask_text(
                    title, Common::t("account.newAgain"), same, {}, true,
                    [self, current, fresh](std::optional<QString> again) {
                        if (!self || !again) return;
                        run_call<void>(
                            self.data(),
                            [current, fresh](app::ServerApi& api, app::Done<void> done) {
                                api.change_password(current->toStdString(), fresh->toStdString(), done);
                            },
                            Common::t("account.changed"), [](app::ApiResult<void> r) {
                                // A failed change leaves the session as it was.
                                if (r) App::state().sign_out(false);
                            });
                    });
            });
    });
}

void AccountState::openProfile() {
    const QString address = QString::fromStdString(App::state().web_base()) + QStringLiteral("/profile");
    // If the address does not open, it is handed to copy instead, so the user can still get there.
    if (!Common::openExternal(address)) Common::instance().copy(address, Common::t("account.profile"));
}

// Passes true, where the password change passes false: this time the server is told.
void AccountState::signOut() { App::state().sign_out(true); }

}  // namespace bv::screens
