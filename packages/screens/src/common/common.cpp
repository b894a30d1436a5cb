#include <bv/screens/common.hpp>

#include <bv/app/last_seen.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/app/text_rules.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/i18n.hpp>

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlEngine>

namespace bv::screens {

DialogRequest::DialogRequest(QString kind, QString title, QObject* parent)
    : QObject(parent), kind_(std::move(kind)), title_(std::move(title)) {}

void DialogRequest::finish(QVariant result) {
    if (done_) return;
    done_ = true;
    emit finished(result);
    deleteLater();
}

void DialogRequest::answer(bool yes) { finish(yes); }

bool DialogRequest::submit(const QString& text) {
    if (done_) return false;
    const auto why = rule_ ? rule_(text) : std::nullopt;
    const QString shown = why.value_or(QString());
    if (shown != error_) {
        error_ = shown;
        emit errorChanged();
    }
    if (why) return false;
    finish(text);
    return true;
}

void DialogRequest::cancel() { finish(kind_ == QLatin1String("confirm") ? QVariant(false) : QVariant()); }

Common& Common::instance() {
    static Common* one = new Common;  // as long as the process: engines come and go
    return *one;
}

Common* Common::create(QQmlEngine*, QJSEngine*) {
    Common* one = &instance();
    QQmlEngine::setObjectOwnership(one, QQmlEngine::CppOwnership);
    return one;
}

Common::Common() {
    hide_.setSingleShot(true);
    hide_.setInterval(message_ms);
    connect(&hide_, &QTimer::timeout, this, [this] {
        message_.clear();
        emit messageChanged();
    });
}

QString Common::t(const char* key, const QVariantMap& params) {
    return I18n::fill(QString::fromStdString(app::texts().t(key)), params);
}

void Common::show(const QString& text) {
    message_ = text;
    ++serial_;
    hide_.start();
    emit messageChanged();
}

void Common::copy(const QString& text, const QString& what) {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    show(t("common.copied", {{"what", what}}));
}

void Common::enqueue(DialogRequest* request) {
    queue_.emplace_back(request);
    connect(request, &DialogRequest::finished, this, [this, request] { dequeue(request); });
    if (queue_.size() == 1) emit dialogChanged();
}

void Common::dequeue(DialogRequest* request) {
    const bool front = !queue_.empty() && queue_.front() == request;
    std::erase_if(queue_, [&](const QPointer<DialogRequest>& r) { return !r || r == request; });
    if (front) emit dialogChanged();
}

DialogRequest* Common::confirm(const QString& title, const QString& text, const QString& action,
                               std::function<void(bool)> done) {
    auto* r = new DialogRequest(QStringLiteral("confirm"), title, this);
    r->text_ = text;
    r->action_ = action;
    if (done) connect(r, &DialogRequest::finished, r, [done](const QVariant& v) { done(v.toBool()); });
    enqueue(r);
    return r;
}

DialogRequest* Common::ask_text(const QString& title, const QString& label, DialogRequest::Rule rule,
                                const QString& initial, bool secret,
                                std::function<void(std::optional<QString>)> done) {
    auto* r = new DialogRequest(QStringLiteral("text"), title, this);
    r->label_ = label;
    r->initial_ = initial;
    r->secret_ = secret;
    r->rule_ = std::move(rule);
    if (done)
        connect(r, &DialogRequest::finished, r, [done](const QVariant& v) {
            done(v.isNull() ? std::nullopt : std::optional<QString>(v.toString()));
        });
    enqueue(r);
    return r;
}

QObject* Common::confirm(const QString& title, const QString& text, const QString& action) {
    return confirm(title, text, action, {});
}

QObject* Common::askText(const QString& title, const QString& label, const QJSValue& rule, const QString& initial,
                         bool secret) {
    DialogRequest::Rule check;
    if (rule.isCallable())
        check = [rule](const QString& text) -> std::optional<QString> {
            const QJSValue out = QJSValue(rule).call({QJSValue(text)});
            if (out.isNull() || out.isUndefined() || out.isError()) return std::nullopt;
            return out.toString();
        };
    return ask_text(title, label, std::move(check), initial, secret, {});
}

bool Common::settle(const std::optional<app::ApiError>& error, const std::optional<QString>& done_text,
                    bool page_shown) {
    if (!error) {
        if (done_text && page_shown) show(*done_text);
        return true;
    }
    if (page_shown) show(QString::fromStdString(error->display()));
    // The server no longer takes the token: telling it would fail too.
    if (error->status == 401) App::state().sign_out(false);
    return false;
}

QObject* Common::run(QObject* pending, const QVariant& doneText, QObject* page) {
    auto* out = new RunRequest(this);
    auto* p = qobject_cast<app::Pending*>(pending);
    if (!p) {
        // Not an operation of the state: nothing ran, so nothing failed.
        QTimer::singleShot(0, out, [out] {
            emit out->finished(false);
            out->deleteLater();
        });
        return out;
    }
    // A page that is gone gets no message; QML passes the page itself.
    QPointer<QObject> context = page;
    const bool any_page = !page;
    std::optional<QString> done_text;
    if (doneText.isValid() && !doneText.isNull()) done_text = doneText.toString();
    connect(p, &app::Pending::finished, this, [this, out, context, any_page, done_text](const QVariant& e) {
        std::optional<app::ApiError> error;
        if (e.isValid() && !e.isNull()) {
            const QVariantMap m = e.toMap();
            error = app::ApiError{app::ApiError::Kind::api, m.value("status").toInt(),
                                  m.value("message").toString().toStdString(), std::nullopt};
        }
        const bool ok = settle(error, done_text, any_page || context);
        emit out->finished(ok);
        out->deleteLater();
    });
    return out;
}

QString Common::grouped(const QString& text) {
    QStringList parts;
    for (qsizetype i = 0; i < text.size(); i += 8) parts << text.mid(i, 8);
    return parts.join(QLatin1Char(' '));
}

bool Common::openExternal(const QString& target) {
    // One argument, no shell: the target cannot become an option or a command.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {target});
}

namespace {
QVariant rule_text(const std::optional<std::string>& key) {
    if (!key) return QVariant::fromValue(nullptr);
    return Common::t(key->c_str());
}
}  // namespace

QVariant Common::passwordRule(const QString& text) { return rule_text(app::password_rule(text)); }
QVariant Common::userNameRule(const QString& text) { return rule_text(app::user_name_rule(text)); }

QString Common::lastSeen(qint64 seconds) {
    const app::TextKey k = app::last_seen(seconds, QDateTime::currentSecsSinceEpoch());
    QVariantMap params;
    for (const auto& [name, value] : k.params) params.insert(QString::fromStdString(name), QString::fromStdString(value));
    return t(k.key.c_str(), params);
}

}  // namespace bv::screens
