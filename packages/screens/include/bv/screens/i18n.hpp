#pragma once
// The texts of the screens by key, in the current language, as the QML
// singleton `I18n`. QML asks with qsTr("key"): a translator of ours answers
// from the application's tables, and a change of language re-evaluates
// every such binding (the engine's retranslate). I18n.fill puts a text's
// parameters in: I18n.fill(qsTr("incoming.banner"), {name: n, address: a}).

#include <QObject>
#include <QTranslator>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <string>

class QQmlEngine;
class QJSEngine;

namespace bv::screens {

// Keys of the application's tables; anything else (the toolkit's own
// texts) is left to the next translator.
class KeyTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char* disambiguation, int n) const override;
    bool isEmpty() const override { return false; }
};

// Installs one KeyTranslator for the process, before any screen is made.
void install_key_translator();

class I18n : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool rtl READ rtl NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
public:
    explicit I18n(QQmlEngine* engine);
    static I18n* create(QQmlEngine* qml, QJSEngine* js);

    bool rtl() const;
    QString code() const;
    // The text of `key` with its parameters, for C++ callers and QML alike.
    Q_INVOKABLE QString t(const QString& key, const QVariantMap& params = {}) const;
    // Every "{name}" in `text` replaced by the parameter's value, in one
    // pass (a value is not searched again); unknown names stay.
    Q_INVOKABLE static QString fill(const QString& text, const QVariantMap& params);
    // Called after the tables changed: re-evaluates the texts on screen.
    void refresh();

signals:
    void changed();

private:
    QQmlEngine* engine_;
    std::string shown_;  // the language the screen shows
};

}  // namespace bv::screens
