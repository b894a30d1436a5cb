#include "connection_settings_state.hpp"

#include <bv/app/server/address.hpp>
#include <bv/app/server/server_api.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>

#include <QPointer>
#include <QRegularExpression>

namespace bv::screens {

std::expected<std::optional<std::string>, std::monostate> normal_pin(const QString& typed) {
    QString pin = typed.trimmed().toLower();
    pin.remove(QRegularExpression(QStringLiteral("[\\s:]")));
    if (pin.isEmpty()) return std::nullopt;
    static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    if (!hex.match(pin).hasMatch()) return std::unexpected(std::monostate{});
    return pin.toStdString();
}

ConnectionSettingsState::ConnectionSettingsState(QObject* parent) : QObject(parent) {
    connect(&App::state(), &app::AppState::changed, this, &ConnectionSettingsState::serverChanged);
}

bool ConnectionSettingsState::on_link() const { return App::state().api().is_link(); }

QString ConnectionSettingsState::link_host() const {
    return QString::fromStdString(App::state().settings_state().link().host);
}

QString ConnectionSettingsState::address() const { return QString::fromStdString(App::state().api().address()); }

QString ConnectionSettingsState::pin_grouped() const {
    const auto& pin = App::state().api().pin();
    return pin ? Common::grouped(QString::fromStdString(*pin)) : QString();
}

void ConnectionSettingsState::set_busy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged();
}

void ConnectionSettingsState::say(const QString& text) { Common::instance().show(text); }

void ConnectionSettingsState::useOrg(const QString& typed_address, const QString& typed_pin) {
    if (busy_) return;
    const QString address = typed_address.trimmed();
    app::AppState& state = App::state();
    if (state.settings_state().link().is(address.toStdString())) return useLink();
    if (!app::parse_server(address.toStdString())) return say(Common::t("conn.enterAddress"));
    const auto pin = normal_pin(typed_pin);
    if (!pin) return say(Common::t("conn.badPin"));

    // Without a pin the probe takes whatever certificate the server shows
    // and records it; such a client never carries a token.
    auto api = app::ServerApi::make(address.toStdString(), *pin, std::nullopt, state.endpoints());
    if (!api) return say(QString::fromStdString(api.error().display()));
    set_busy(true);
    QPointer self(this);
    (*api)->info([self, api = *api, address = address.toStdString(), pin = *pin](app::ApiResult<app::Info> info) {
        if (!self) return;
        if (!info) {
            self->say(QString::fromStdString(info.error().display()));
            return self->set_busy(false);
        }
        if (pin) return self->switch_to(address, *pin);
        const auto seen = api->seen_fingerprint();
        if (!seen) {
            // A server that shows no certificate cannot be pinned.
            self->say(Common::t("api.tlsFailed", {{"address", QString::fromStdString(address)}}));
            return self->set_busy(false);
        }
        Common::instance().confirm(
            Common::t("conn.trustTitle"),
            Common::t("conn.trustText", {{"address", QString::fromStdString(address)},
                                         {"name", QString::fromStdString(info->name)},
                                         {"pin", Common::grouped(QString::fromStdString(*seen))}}),
            Common::t("conn.trust"), [self, address, seen = *seen](bool yes) {
                if (!self) return;
                if (!yes) return self->set_busy(false);
                self->switch_to(address, seen);
            });
    });
}

void ConnectionSettingsState::switch_to(std::string address, std::string pin) {
    QPointer self(this);
    auto use = [self, address, pin] {
        App::state().use_server(address, pin, [self](app::ApiResult<void> r) {
            if (!self) return;
            if (!r) {
                self->say(QString::fromStdString(r.error().display()));
            } else {
                emit self->fieldsCleared();
            }
            self->set_busy(false);
        });
    };
    app::AppState& state = App::state();
    if (state.api().token() && state.settings().username) {
        state.sign_out(true, [use](app::ApiResult<void>) { use(); });
    } else {
        use();
    }
}

void ConnectionSettingsState::useLink() {
    if (busy_) return;
    QPointer self(this);
    Common::instance().confirm(
        Common::t("conn.changeTitle"), Common::t("conn.changeText"), Common::t("conn.change"), [self](bool yes) {
            if (!self || !yes) return;
            app::AppState& state = App::state();
            // The link service's client checks its root key in the probe.
            auto api = app::ServerApi::make(state.settings_state().link().address(), std::nullopt, std::nullopt,
                                            state.endpoints());
            if (!api) return self->say(QString::fromStdString(api.error().display()));
            self->set_busy(true);
            (*api)->info([self, api = *api](app::ApiResult<app::Info> info) {
                if (!self) return;
                if (!info) {
                    self->say(QString::fromStdString(info.error().display()));
                    return self->set_busy(false);
                }
                App::state().forget_server([self](app::ApiResult<void> r) {
                    if (!self) return;
                    if (!r) self->say(QString::fromStdString(r.error().display()));
                    self->set_busy(false);
                });
            });
        });
}

}  // namespace bv::screens
