#pragma once
// The computer book of the account page: the state's shown book (the
// server's, or the local one), loaded after the first frame and from the
// refresh button; add, rename, remove, copy and connect.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>

namespace bv::screens {

// The id field: with its spaces removed, 6 to 12 digits; else "book.badId".
std::optional<std::string> book_id_rule(const QString& text);
// The name field: at most 64 characters after trimming; else "common.max64".
std::optional<std::string> book_name_rule(const QString& text);

class ComputerBookState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool local READ local NOTIFY changed)
    // {id, title, subtitle, name}: the id as stored, its display form.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    explicit ComputerBookState(QObject* parent = nullptr);

    bool loading() const { return loading_; }
    bool local() const;
    QVariantList rows() const;

    Q_INVOKABLE void load();
    // The dialog's rules, as texts (null when the field passes).
    Q_INVOKABLE QVariant idRule(const QString& text) const;
    Q_INVOKABLE QVariant nameRule(const QString& text) const;
    Q_INVOKABLE QString shownId(const QString& id) const;
    // Both rules, then the entry (id without spaces, trimmed name); false
    // when a rule refused.
    Q_INVOKABLE bool save(const QString& id, const QString& name);
    Q_INVOKABLE void remove(const QString& id, const QString& name);
    Q_INVOKABLE void copyId(const QString& id);
    Q_INVOKABLE void connectTo(const QString& id);

signals:
    void changed();

private:
    bool loading_ = false;
};

}  // namespace bv::screens
