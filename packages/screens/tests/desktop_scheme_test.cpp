// The "system" theme mode follows the desktop portal's colour scheme, on a
// private session bus with a portal of the test's own.

#include <bv/screens/theme.hpp>

#include "../src/theme/desktop_scheme.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace bv::screens {
namespace {

// The portal's Settings interface, answering one colour scheme.
class Portal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Read at the time of each `Read` call. Set it directly before serving to choose the first
    // answer; use `change` afterwards so that listeners hear of it.
    uint scheme = 0;
    void change(uint to) {
        // Stored before the signal goes out, so a listener that answers the signal with a `Read`
        // gets the new value.
        scheme = to;
        emit SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                            QDBusVariant(QVariant::fromValue(to)));
    }
public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u))));
        // As the portal answers Read: the value in a variant of its own.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }
signals:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

// The portal and its client live on this one thread, so bus traffic for them moves only while
// events are processed here; sleeping alone would wait in vain. The condition is tested first, and
// the wait gives up after 20 seconds.
bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

class DesktopSchemeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QGuiApplication keeps referring to `argc` and `argv`, so they must live as long as it
        // does. The platform is set before it is built, since it is chosen during construction.
        static int argc = 1;
        static char name[] = "bv_screens_desktop_scheme_test";
        static char* argv[] = {name, nullptr};
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static QGuiApplication app(argc, argv);
    }
    void SetUp() override {
        bus.setProgram(QStringLiteral("dbus-daemon"));
        // Without forking, the daemon stays the direct child that `TearDown` kills. It prints its
        // address to descriptor 1, the standard output that `SetUp` reads.
        bus.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        bus.start();
        ASSERT_TRUE(bus.waitForStarted());
        // A started process has not necessarily printed its address yet, so the whole line is
        // awaited.
        ASSERT_TRUE(wait_until([&] { return bus.canReadLine(); }));
        address = QString::fromUtf8(bus.readLine()).trimmed();
    }
    void TearDown() override {
        // Qt keeps connections by name. Left in place, these would be handed to the next test,
        // still bound to the bus killed below.
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        bus.kill();
        bus.waitForFinished();
    }
    void serve(Portal& portal) {
        auto c = QDBusConnection::connectToBus(address, QStringLiteral("portal"));
        ASSERT_TRUE(c.isConnected());
        ASSERT_TRUE(c.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        // The name is claimed last, so whoever finds the service also finds its object.
        ASSERT_TRUE(c.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }
    QDBusConnection client() { return QDBusConnection::connectToBus(address, QStringLiteral("client")); }

    QProcess bus;
    QString address;
};

TEST_F(DesktopSchemeTest, TheSystemModeFollowsThePortalAndItsChanges) {
    Portal portal;
    portal.scheme = 1;  // dark
    serve(portal);
    Theme theme(new DesktopScheme(client()));
    theme.set_mode(QStringLiteral("system"));
    ASSERT_TRUE(wait_until([&] { return theme.dark(); }));
    portal.change(2);  // light
    ASSERT_TRUE(wait_until([&] { return !theme.dark(); }));
    portal.change(1);
    ASSERT_TRUE(wait_until([&] { return theme.dark(); }));
    // A mode of its own leaves the desktop's aside.
    theme.set_mode(QStringLiteral("light"));
    EXPECT_FALSE(theme.dark());
    theme.set_mode(QStringLiteral("system"));
    // No wait here: the desktop's scheme was kept while the light mode was set, so it applies at
    // once.
    EXPECT_TRUE(theme.dark());
}

TEST_F(DesktopSchemeTest, WithoutAPortalOrABusSystemIsLight) {
    DesktopScheme none(client());  // a bus, no portal on it
    Theme theme(new DesktopScheme(client()));
    theme.set_mode(QStringLiteral("system"));
    // Nothing is expected to change, so there is no condition to wait for; the fixed rounds give a
    // late answer or error time to be handled.
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    EXPECT_FALSE(theme.dark());
    EXPECT_FALSE(none.dark());
    // A connection with an empty name is not connected to any bus.
    Theme busless(new DesktopScheme(QDBusConnection(QString())));
    busless.set_mode(QStringLiteral("system"));
    EXPECT_FALSE(busless.dark());
}

// The value may come bare or inside one more variant, as `Read` and the change signal deliver it
// differently. A string is not taken for a number, so even "dark" gives light.
TEST(DesktopSchemeValue, OneIsDarkEverythingElseLight) {
    EXPECT_TRUE(DesktopScheme::dark_of(QVariant::fromValue(1u)));
    EXPECT_TRUE(DesktopScheme::dark_of(QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)))));
    EXPECT_FALSE(DesktopScheme::dark_of(QVariant::fromValue(2u)));
    EXPECT_FALSE(DesktopScheme::dark_of(QVariant::fromValue(0u)));
    EXPECT_FALSE(DesktopScheme::dark_of(QVariant(QStringLiteral("dark"))));
}

}  // namespace
}  // namespace bv::screens

#include "desktop_scheme_test.moc"
