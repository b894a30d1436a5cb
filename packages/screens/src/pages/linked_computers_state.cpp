#include "linked_computers_state.hpp"

#include "page_api.hpp"

#include <bv/app/server/address.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>

namespace bv::screens {

QString tool_command(std::int64_t id, const std::string& server) {
    return QStringLiteral("quellport %1 --server %2 --video --control")
        .arg(QString::number(id), QString::fromStdString(server));
}

QString computer_subtitle(const app::Computer& c) {
    QString out = QString::fromStdString(app::show_partner_id(c.partner_id)) + QStringLiteral(" \u00b7 ") +
                  QString::fromStdString(c.os);
    if (!c.online)
        out += QStringLiteral(" \u00b7 ") + Common::t("linked.lastSeen", {{"when", Common::lastSeen(c.last_seen)}});
    return out;
}

QVariantList LinkedComputersState::rows() const {
    QVariantList out;
    if (!list_) return out;
    for (const auto& c : *list_)
        out.push_back(QVariantMap{
            {"id", qint64(c.partner_id)},
            {"title", c.name.empty() ? Common::t("linked.noName") : QString::fromStdString(c.name)},
            {"subtitle", computer_subtitle(c)},
            {"online", c.online}});
    return out;
}

void LinkedComputersState::load() {
    if (!begin_load()) return;
    run_call<std::vector<app::Computer>>(
        this, [](app::ServerApi& api, auto done) { api.machines(done); }, std::nullopt,
        [this](app::ApiResult<std::vector<app::Computer>> r) {
            if (r) list_ = std::move(*r);
            end_load();
        });
}

void LinkedComputersState::copyId(qint64 id) { Common::instance().copy(QString::number(id), Common::t("host.id")); }

void LinkedComputersState::copyCommand(qint64 id) {
    Common::instance().copy(tool_command(id, App::state().api().address()), Common::t("linked.command"));
}

void LinkedComputersState::connectTo(qint64 id) { App::state().connectTo(QString::number(id)); }

}  // namespace bv::screens
