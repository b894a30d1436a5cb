#include "top_bar_state.hpp"

#include <bv/app/state/app_state.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>

#include <QDateTime>

namespace bv::screens {

QString badge_label(int unread) {
    if (unread <= 0) return {};
    return unread >= 10 ? QStringLiteral("9+") : QString::number(unread);
}

QString notice_age(std::int64_t created_ms, std::int64_t now_ms) {
    const std::int64_t minutes = (now_ms - created_ms) / 60000, hours = minutes / 60, days = hours / 24;
    if (minutes < 1) return Common::t("time.now");
    if (hours < 1) return Common::t("time.minutes", {{"n", QString::number(minutes)}});
    if (days >= 1) return Common::t("time.days", {{"n", QString::number(days)}});
    return Common::t("time.hours", {{"n", QString::number(hours)}});
}

QString next_theme(const QString& mode) {
    if (mode == QLatin1String("light")) return QStringLiteral("system");
    if (mode == QLatin1String("system")) return QStringLiteral("dark");
    return QStringLiteral("light");
}

bool opens_link(const QString& link) { return link.startsWith(QLatin1Char('/')); }

TopBarState::TopBarState(QObject* parent) : QObject(parent) {
    connect(&App::state(), &app::AppState::changed, this, &TopBarState::changed);
}

QString TopBarState::language_code() const {
    const QString code = QString::fromStdString(app::texts().code());
    return code.section(QLatin1Char('-'), 0, 0).toUpper();
}

QString TopBarState::language_name() const { return QString::fromUtf8(app::texts().language().native_name); }

QString TopBarState::system_language_name() const {
    return QString::fromUtf8(app::language_of(app::system_language()).native_name);
}

QString TopBarState::age(qint64 created_ms) { return notice_age(created_ms, QDateTime::currentMSecsSinceEpoch()); }

QVariantList TopBarState::languages(const QString& query) const {
    const QString q = query.trimmed().toLower();
    QVariantList out;
    for (const app::Language& l : app::languages()) {
        const QString native = QString::fromUtf8(l.native_name), english = QString::fromUtf8(l.english_name),
                      code = QString::fromUtf8(l.code);
        if (!q.isEmpty() && !(native + ' ' + english + ' ' + code).toLower().contains(q)) continue;
        out.push_back(QVariantMap{{"code", code}, {"native", native}, {"english", english}});
    }
    return out;
}

bool TopBarState::pickFirst(const QString& query) {
    const QVariantList found = languages(query);
    if (found.isEmpty()) return false;
    pick(found.first().toMap().value("code"));
    return true;
}

void TopBarState::pick(const QVariant& code) { App::state().setLanguage(code); }

void TopBarState::nextTheme() {
    app::AppState& s = App::state();
    s.setThemeMode(next_theme(s.property("themeMode").toString()));
}

void TopBarState::openNotice(const QVariantMap& notice) {
    app::AppState& s = App::state();
    s.mark_notices_read({notice.value("id").toLongLong()});
    const QString link = notice.value("link").toString();
    if (opens_link(link)) (void)Common::openExternal(QString::fromStdString(s.web_base()) + link);
    const QString action = notice.value("action").toString();
    if (action == QLatin1String("update"))
        s.go(QStringLiteral("help"), QStringLiteral("update"));
    else if (action == QLatin1String("remote"))
        s.go(QStringLiteral("remote"));
}

void TopBarState::markAllRead() {
    std::vector<std::int64_t> ids;
    for (const QVariant& n : App::state().property("notices").toList()) ids.push_back(n.toMap().value("id").toLongLong());
    App::state().mark_notices_read(ids);
}

}  // namespace bv::screens
