#pragma once
// The connection settings: which server this computer and the account use.
// A server is probed with "/api/info" before it is chosen; one given
// without a pin is trusted only when the user confirms the fingerprint it
// presented. Choosing signs the account out (telling the server) and
// switches the state's client (which restarts hosting).

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace bv::screens {

// A typed pin: trimmed, lower-cased, blanks and ":" removed; none when
// empty; an error (no value) unless 64 hexadecimal digits.
std::expected<std::optional<std::string>, std::monostate> normal_pin(const QString& typed);

class ConnectionSettingsState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool onLink READ on_link NOTIFY serverChanged)
    Q_PROPERTY(QString linkHost READ link_host CONSTANT)
    Q_PROPERTY(QString address READ address NOTIFY serverChanged)
    Q_PROPERTY(QString pinGrouped READ pin_grouped NOTIFY serverChanged)
public:
    explicit ConnectionSettingsState(QObject* parent = nullptr);

    bool busy() const { return busy_; }
    bool on_link() const;
    QString link_host() const;
    QString address() const;
    QString pin_grouped() const;

    // The server typed in the fields.
    Q_INVOKABLE void useOrg(const QString& address, const QString& pin);
    // Back to the link service, after a confirmation.
    Q_INVOKABLE void useLink();

signals:
    void busyChanged();
    void serverChanged();
    // A switch succeeded: the page empties its fields.
    void fieldsCleared();

private:
    void set_busy(bool busy);
    void say(const QString& text);
    void probed(std::string address, std::optional<std::string> pin);
    void switch_to(std::string address, std::string pin);

    bool busy_ = false;
};

}  // namespace bv::screens
