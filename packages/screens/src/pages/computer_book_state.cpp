#include "computer_book_state.hpp"

#include "page_api.hpp"

#include <bv/app/core/show_id.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/app/text_rules.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>

#include <QPointer>
#include <QRegularExpression>

namespace bv::screens {

namespace {
QVariant rule_text(const std::optional<std::string>& key) {
    return key ? QVariant(Common::t(key->c_str())) : QVariant::fromValue(nullptr);
}
QString without_spaces(QString text) { return text.remove(QLatin1Char(' ')); }
}  // namespace

std::optional<std::string> book_id_rule(const QString& text) {
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("\\d{6,12}")));
    if (!digits.match(without_spaces(text)).hasMatch()) return "book.badId";
    return std::nullopt;
}

std::optional<std::string> book_name_rule(const QString& text) {
    if (app::grapheme_count(text.trimmed()) > 64) return "common.max64";
    return std::nullopt;
}

ComputerBookState::ComputerBookState(QObject* parent) : QObject(parent) {
    connect(&App::state(), &app::AppState::changed, this, &ComputerBookState::changed);
}

bool ComputerBookState::local() const { return App::state().property("bookIsLocal").toBool(); }

QVariantList ComputerBookState::rows() const {
    QVariantList out;
    for (const QVariant& v : App::state().property("book").toList()) {
        const QVariantMap e = v.toMap();
        const QString id = e.value("partner_id").toString(), name = e.value("name").toString();
        const QString shown = shownId(id);
        out.push_back(QVariantMap{{"id", id}, {"name", name}, {"title", name.isEmpty() ? shown : name},
                                  {"subtitle", shown}});
    }
    return out;
}

QString ComputerBookState::shownId(const QString& id) const {
    return QString::fromStdString(app::core::display_id(id.toStdString()));
}

void ComputerBookState::load() {
    if (loading_) return;
    loading_ = true;
    emit changed();
    App::state().load_book(settled<void>(this, std::nullopt, [this](app::ApiResult<void>) {
        loading_ = false;
        emit changed();
    }));
}

QVariant ComputerBookState::idRule(const QString& text) const { return rule_text(book_id_rule(text)); }
QVariant ComputerBookState::nameRule(const QString& text) const { return rule_text(book_name_rule(text)); }

bool ComputerBookState::save(const QString& id, const QString& name) {
    if (book_id_rule(id) || book_name_rule(name)) return false;
    App::state().book_add(without_spaces(id).toStdString(), name.trimmed().toStdString(),
                          settled<void>(this, std::nullopt, [](app::ApiResult<void>) {}));
    return true;
}

void ComputerBookState::remove(const QString& id, const QString& name) {
    QPointer self(this);
    Common::instance().confirm(Common::t("book.removeTitle"),
                               Common::t("book.removeText", {{"name", name.isEmpty() ? shownId(id) : name}}),
                               Common::t("book.remove"), [self, id](bool yes) {
                                   if (!self || !yes) return;
                                   App::state().book_remove(
                                       id.toStdString(), settled<void>(self.data(), std::nullopt, [](auto) {}));
                               });
}

void ComputerBookState::copyId(const QString& id) { Common::instance().copy(id, Common::t("host.id")); }

void ComputerBookState::connectTo(const QString& id) { App::state().connectTo(id); }

}  // namespace bv::screens
