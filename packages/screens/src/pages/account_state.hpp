#pragma once
// The signed-in account's card: who, where, the password change, the
// profile on the maker's web site and the sign-out.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace bv::screens {

class AccountState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool signedIn READ signed_in NOTIFY changed)
    Q_PROPERTY(QString username READ username NOTIFY changed)
    Q_PROPERTY(bool admin READ admin NOTIFY changed)
    Q_PROPERTY(bool onLink READ on_link NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
public:
    explicit AccountState(QObject* parent = nullptr);

    // A token and a user name.
    bool signed_in() const;
    QString username() const;
    bool admin() const;
    bool on_link() const;
    QString subtitle() const;

    // Current, new and repeated password, then the change; a success
    // signs out without telling the server (the token is gone with it).
    Q_INVOKABLE void changePassword();
    Q_INVOKABLE void openProfile();
    Q_INVOKABLE void signOut();

signals:
    void changed();
};

}  // namespace bv::screens
