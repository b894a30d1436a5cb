#pragma once
// The top bar's logic: the bell's badge, the notices' ages and taps, the
// language panel's search and pick, and the theme button's cycle.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <cstdint>

namespace bv::screens {

// "" for none, "1" to "9", "9+" for ten or more.
QString badge_label(int unread);
// A notice created at `created_ms` (ms since 1970) as seen at `now_ms`.
QString notice_age(std::int64_t created_ms, std::int64_t now_ms);
// Light becomes system, system dark, dark light.
QString next_theme(const QString& mode);
// Only a path on the maker's site is opened: anything else could name
// another host once appended to the site's address.
bool opens_link(const QString& link);

class TopBarState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString languageCode READ language_code NOTIFY changed)  // "EN", "ZH"
    Q_PROPERTY(QString languageName READ language_name NOTIFY changed)  // native
    Q_PROPERTY(QString systemLanguageName READ system_language_name CONSTANT)
public:
    explicit TopBarState(QObject* parent = nullptr);

    QString language_code() const;
    QString language_name() const;
    QString system_language_name() const;

    Q_INVOKABLE static QString badge(int unread) { return badge_label(unread); }
    Q_INVOKABLE static QString age(qint64 created_ms);
    // {code, native, english} of the languages the query finds, in the
    // built-in order.
    Q_INVOKABLE QVariantList languages(const QString& query) const;
    // The system row is shown only while the trimmed query is empty.
    Q_INVOKABLE static bool showsSystem(const QString& query) { return query.trimmed().isEmpty(); }
    // Enter: the first language found, none when nothing is.
    Q_INVOKABLE bool pickFirst(const QString& query);
    // A code, or null for the system's language.
    Q_INVOKABLE void pick(const QVariant& code);
    Q_INVOKABLE void nextTheme();
    // Marks it read, opens its link (a failure ignored), then its action.
    Q_INVOKABLE void openNotice(const QVariantMap& notice);
    Q_INVOKABLE void markAllRead();

signals:
    void changed();
};

}  // namespace bv::screens
