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
    // One pass over the text: a value that holds "{x}" is not searched again.
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('{'), i);
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
        if (close < 0) break;
        const QString name = text.mid(open + 1, close - open - 1);
        out += QStringView(text).mid(i, open - i);
        if (auto it = params.find(name); it != params.end()) {
            out += it.value().toString();
            i = close + 1;
        } else {
            out += QLatin1Char('{');
            i = open + 1;
        }
    }
    out += QStringView(text).mid(i);
    return out;
}

void I18n::refresh() {
    if (app::texts().code() == shown_) return;
    shown_ = app::texts().code();
    if (engine_) engine_->retranslate();
    emit changed();
}

}  // namespace bv::screens
