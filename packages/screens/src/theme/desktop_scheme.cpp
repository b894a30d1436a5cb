/*
 * Keeps a cached dark flag in step with the desktop portal. The constructor subscribes to changes
 * and then sends one asynchronous read. Both answers go through the same unwrapping and end in one
 * setter, which signals only when the flag really changes.
 */
#include "desktop_scheme.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace bv::screens {

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settings = QStringLiteral("org.freedesktop.portal.Settings");
const QString group = QStringLiteral("org.freedesktop.appearance");
const QString key = QStringLiteral("color-scheme");
}  // namespace

bool DesktopScheme::dark_of(const QVariant& value) {
    QVariant v = value;
    // Read answers the value wrapped once more in a variant.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    // A value that does not convert to a number leaves ok false and counts as light, as 0 and 2
    // do.
    return ok && scheme == 1;
}

DesktopScheme::DesktopScheme(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    // Subscribed before the read is sent, so that a change between the two is not missed.
    bus_.connect(service, path, settings, QStringLiteral("SettingChanged"), this,
                 SLOT(setting_changed(QDBusMessage)));
    auto call = QDBusMessage::createMethodCall(service, path, settings, QStringLiteral("Read"));
    call << group << key;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (!reply.isError()) set(dark_of(QVariant::fromValue(reply.value())));
        w->deleteLater();
    });
}

void DesktopScheme::setting_changed(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    // The signal also carries other settings, so group and key must match first.
    if (args.size() == 3 && args[0].toString() == group && args[1].toString() == key) set(dark_of(args[2]));
}

void DesktopScheme::set(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    emit changed();
}

}  // namespace bv::screens
