#pragma once
// The desktop's light or dark preference, from the portal's
// org.freedesktop.appearance "color-scheme" over the session bus, and its
// changes. Asked without waiting; without a portal (or a bus) it stays
// light.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

namespace bv::screens {

class DesktopScheme : public QObject {
    Q_OBJECT
public:
    explicit DesktopScheme(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    bool dark() const { return dark_; }

    // The portal's value: 1 prefers dark, 2 light, 0 none.
    static bool dark_of(const QVariant& value);

signals:
    void changed();

private slots:
    void setting_changed(const QDBusMessage& message);

private:
    void set(bool dark);
    QDBusConnection bus_;
    bool dark_ = false;
};

}  // namespace bv::screens
