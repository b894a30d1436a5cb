// The application's root over a real state (its settings in a folder of
// the test, nothing started, so nothing leaves the machine): the theme
// follows the state's mode, stock controls take the roles, the tree's font
// is the body type, and a right-to-left language turns the tree around.

#include <bv/app/state/app_state.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/assets.hpp>
#include <bv/screens/i18n.hpp>
#include <bv/screens/theme.hpp>

#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQmlProperty>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

#include "support/screen_test.hpp"

namespace bv::screens::testing {
namespace {

class Root : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine();  // the application object first
        if (const char* tmp = std::getenv("TMPDIR")) old_tmp = tmp;
        folder = new QTemporaryDir;
        ASSERT_TRUE(folder->isValid());
        setenv("TMPDIR", folder->path().toLocal8Bit().constData(), 1);
        setenv("BELVANTOR_TEST_MODE", "1", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        app::texts().load("en", resource_assets());
        install_key_translator();
        messenger = new program::BinaryMessenger;
        state = new app::AppState(*messenger, app::AppSetup::defaults(resource_assets()));
        App::set_state(state);
        bool loaded = false;
        state->load([&] { loaded = true; });
        ASSERT_TRUE(wait_until([&] { return loaded; }));
    }
    static void TearDownTestSuite() {
        delete state;
        delete messenger;
        delete folder;
        // Later runs (the software one) make folders of their own.
        if (old_tmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", old_tmp.c_str(), 1);
        unsetenv("BELVANTOR_TEST_MODE");
    }
    static Theme& theme() { return *engine().singletonInstance<Theme*>(qmlTypeId("Belvantor.App", 1, 0, "Theme")); }

    static inline std::string old_tmp;
    static inline QTemporaryDir* folder = nullptr;
    static inline program::BinaryMessenger* messenger = nullptr;
    static inline app::AppState* state = nullptr;
};

TEST_F(Root, FollowsTheModeWithTheThemesRoles) {
    state->setThemeMode(QStringLiteral("light"));
    QmlWindow w(QStringLiteral("BelvantorApp { objectName: 'root'; anchors.fill: parent\n"
                               "  Button { objectName: 'button'; x: 20; y: 240; text: 'Go'; highlighted: true\n"
                               "    Material.elevation: 0 }\n"
                               "}"));
    QObject* root = w.find("root");
    const QPointF corner(5, 5);
    ASSERT_TRUE(wait_until([&] { return w.shot().pixelColor(5, 5) == Theme::of(false).surface; }));
    keep(w.shot(), "root-light");
    // The tree's font is the body type.
    const QFont font = QQmlProperty::read(root, "font").value<QFont>();
    EXPECT_EQ(font.pixelSize(), 14);
    EXPECT_EQ(font.family(), QStringLiteral("Noto Sans"));
    EXPECT_EQ(QQmlProperty::read(w.find("button"), "font").value<QFont>().pixelSize(), 14);

    state->setThemeMode(QStringLiteral("dark"));
    EXPECT_TRUE(theme().dark());
    ASSERT_TRUE(wait_until([&] { return w.shot().pixelColor(5, 5) == Theme::of(true).surface; }));
    // The stock button takes the primary role as the Material accent
    // (without elevation, whose effect the software scene graph drops).
    const QColor accent = QQmlProperty(root, QStringLiteral("Material.accent"), qmlContext(root)).read().value<QColor>();
    EXPECT_EQ(accent, Theme::of(true).primary);
    const QPointF button = centre_of(w.find("button")) - QPointF(20, 0);
    EXPECT_EQ(w.shot().pixelColor(button.toPoint()), Theme::of(true).primary);
    keep(w.shot(), "root-dark");

    state->setThemeMode(QStringLiteral("system"));  // light here
    EXPECT_FALSE(theme().dark());
    ASSERT_TRUE(wait_until([&] { return w.shot().pixelColor(5, 5) == Theme::of(false).surface; }));
}

TEST_F(Root, TurnsAroundForARightToLeftLanguage) {
    // A dialog over the window lies in the window's overlay, outside the
    // root's tree, and turns with it.
    QmlWindow w(QStringLiteral("BelvantorApp { objectName: 'root'; anchors.fill: parent\n"
                               "  Item { objectName: 'probe'; anchors.left: parent.left; width: 10; height: 10 }\n"
                               "  WindowDialog { objectName: 'dialog'; standardButtons: Dialog.Ok | Dialog.Cancel }\n"
                               "}"));
    QObject* probe = w.find("probe");
    QObject* dialog = w.find("dialog");
    ASSERT_TRUE(dialog);
    QMetaObject::invokeMethod(dialog, "open");
    EXPECT_EQ(QQmlProperty::read(probe, "x").toDouble(), 0);
    EXPECT_FALSE(QQmlProperty::read(dialog, "mirrored").toBool());
    state->setLanguage(QStringLiteral("ar"));
    ASSERT_TRUE(wait_until([&] { return QQmlProperty::read(probe, "x").toDouble() == 390; }));
    EXPECT_TRUE(QQmlProperty::read(dialog, "mirrored").toBool());
    keep(w.shot(), "root-rtl");
    state->setLanguage(QStringLiteral("en"));
    ASSERT_TRUE(wait_until([&] { return QQmlProperty::read(probe, "x").toDouble() == 0; }));
    EXPECT_FALSE(QQmlProperty::read(dialog, "mirrored").toBool());
}

TEST(RootElsewhere, OnTheSoftwareSceneGraph) {
    if (std::getenv("QT_QUICK_BACKEND")) GTEST_SKIP() << "already the software run";
    EXPECT_EQ(run_on_software_scene_graph("Root.*"), 0);
}

}  // namespace
}  // namespace bv::screens::testing
