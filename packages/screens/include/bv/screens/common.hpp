#pragma once
// What every page shares, as the QML singleton `Common`: the short message
// at the bottom of the window, the yes/no and one-line text dialogs, copying
// to the clipboard, the outcome of a server action (its message, and a
// sign-out without telling the server when the server no longer takes the
// token), opening an address in the desktop's opener, and the form rules.
// Overlays.qml only draws what this object holds.
//
// Thread safety: UI thread only.

#include <bv/app/server/api_error.hpp>

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace bv::screens {

// One modal dialog that a page asked for. `finished` comes once: true or
// false for a confirmation; the text as typed, or null, for a text.
class DialogRequest : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by Common")
    Q_PROPERTY(QString kind READ kind CONSTANT)  // "confirm" or "text"
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString text READ text CONSTANT)      // a confirmation's text
    Q_PROPERTY(QString action READ action CONSTANT)  // a confirmation's button
    Q_PROPERTY(QString label READ label CONSTANT)    // a text's field label
    Q_PROPERTY(QString initial READ initial CONSTANT)
    Q_PROPERTY(bool secret READ secret CONSTANT)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)  // the rule's text under the field
public:
    using Rule = std::function<std::optional<QString>(const QString&)>;
    DialogRequest(QString kind, QString title, QObject* parent);

    QString kind() const { return kind_; }
    QString title() const { return title_; }
    QString text() const { return text_; }
    QString action() const { return action_; }
    QString label() const { return label_; }
    QString initial() const { return initial_; }
    bool secret() const { return secret_; }
    QString error() const { return error_; }

    // A confirmation's answer.
    Q_INVOKABLE void answer(bool yes);
    // OK or Enter on a text: the rule runs; true (and finished) when it passes.
    Q_INVOKABLE bool submit(const QString& text);
    // Cancel, Escape, or a tap outside.
    Q_INVOKABLE void cancel();

    bool done() const { return done_; }

signals:
    void finished(QVariant result);
    void errorChanged();

private:
    friend class Common;
    void finish(QVariant result);

    QString kind_, title_, text_, action_, label_, initial_, error_;
    bool secret_ = false;
    bool done_ = false;
    Rule rule_;
};

// The outcome of Common.run: `finished(ok)` once.
class RunRequest : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by Common")
public:
    using QObject::QObject;
signals:
    void finished(bool ok);
};

class Common : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)  // empty: none shown
    Q_PROPERTY(int messageSerial READ message_serial NOTIFY messageChanged)
    Q_PROPERTY(QObject* dialog READ dialog NOTIFY dialogChanged)  // the dialog shown, or null
public:
    static constexpr int message_ms = 4000;

    // The process's one instance; QML gets the same.
    static Common& instance();
    static Common* create(QQmlEngine* qml, QJSEngine* js);

    QString message() const { return message_; }
    int message_serial() const { return serial_; }
    QObject* dialog() const { return queue_.empty() ? nullptr : queue_.front().data(); }

    // A message at the bottom of the window for 4 s; a new one replaces it.
    Q_INVOKABLE void show(const QString& text);
    // The text on the clipboard, then "common.copied" with {what}.
    Q_INVOKABLE void copy(const QString& text, const QString& what);
    Q_INVOKABLE QObject* confirm(const QString& title, const QString& text, const QString& action);
    // `rule`: a function of the text giving null or the error text, or
    // undefined for none.
    Q_INVOKABLE QObject* askText(const QString& title, const QString& label, const QJSValue& rule = {},
                                 const QString& initial = {}, bool secret = false);
    // `pending`: an AppState Pending. On success `doneText` (when given)
    // is shown; on failure its message, and on 401 a sign-out without
    // telling the server. Messages only while `page` (when given) lives.
    Q_INVOKABLE QObject* run(QObject* pending, const QVariant& doneText = {}, QObject* page = nullptr);
    Q_INVOKABLE static QString grouped(const QString& text);
    // xdg-open with the target as its one argument, not waited for.
    Q_INVOKABLE static bool openExternal(const QString& target);
    // Null when acceptable, else the error text.
    Q_INVOKABLE static QVariant passwordRule(const QString& text);
    Q_INVOKABLE static QVariant userNameRule(const QString& text);
    Q_INVOKABLE static QString lastSeen(qint64 seconds);

    // The C++ forms.
    DialogRequest* confirm(const QString& title, const QString& text, const QString& action,
                           std::function<void(bool)> done);
    DialogRequest* ask_text(const QString& title, const QString& label, DialogRequest::Rule rule,
                            const QString& initial, bool secret, std::function<void(std::optional<QString>)> done);
    // A server action's outcome, as `run` treats it: true on success.
    bool settle(const std::optional<app::ApiError>& error, const std::optional<QString>& done_text,
                bool page_shown = true);

    // The text of a key with its parameters, in the current language.
    static QString t(const char* key, const QVariantMap& params = {});

signals:
    void messageChanged();
    void dialogChanged();

private:
    Common();
    void enqueue(DialogRequest* request);
    void dequeue(DialogRequest* request);

    QString message_;
    int serial_ = 0;
    QTimer hide_;
    std::deque<QPointer<DialogRequest>> queue_;
};

}  // namespace bv::screens
