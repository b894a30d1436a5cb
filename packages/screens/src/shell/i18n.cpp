#include <bv/screens/i18n.hpp>

#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>

#include <QCoreApplication>
#include <QQmlEngine>

namespace bv::screens {

QString KeyTranslator::translate(const char*, const char* source, const char*, int) const {
    if (!source || !app::texts().has(source)) return {};
    return QString::fromStdString(app::texts().t(source));
}

void install_key_translator() {
    static KeyTranslator* installed = [] {
        auto* t = new KeyTranslator;  // lives as long as the process
        QCoreApplication::installTranslator(t);
        return t;
    }();
    (void)installed;
}

I18n::I18n(QQmlEngine* engine) : engine_(engine), shown_(app::texts().code()) {
    // The state loads a new language's tables before it tells its change.
    connect(&App::state(), &app::AppState::changed, this, &I18n::refresh);
}

I18n* I18n::create(QQmlEngine* qml, QJSEngine*) { return new I18n(qml); }

bool I18n::rtl() const { return app::texts().rtl(); }
QString I18n::code() const { return QString::fromStdString(app::texts().code()); }

QString I18n::t(const QString& key, const QVariantMap& params) const {
    return fill(QString::fromStdString(app::texts().t(key.toStdString())), params);
}

QString I18n::fill(const QString& text, const QVariantMap& params) {
    QString out = text;
    for (auto it = params.begin(); it != params.end(); ++it)
        out.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value().toString());
    return out;
}

void I18n::refresh() {
    if (app::texts().code() == shown_) return;
    shown_ = app::texts().code();
    if (engine_) engine_->retranslate();
    emit changed();
}

}  // namespace bv::screens
