// The remote page's state over a real application state (without a core),
// and the page itself laid out in a window of the toolkit.

#include "remote/remote_page_state.hpp"

#include <bv/app/qr/login_code.hpp>
#include <bv/app/state/app_state.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/i18n.hpp>

#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "support/offline_setup.hpp"

#include <filesystem>
#include <fstream>

// Refers to the statically linked plugin of the QML module, so that the linker keeps it and its
// types are registered. The last test needs this to load RemotePage.qml.
Q_IMPORT_QML_PLUGIN(Belvantor_AppPlugin)

namespace bv::screens {
namespace {

namespace fs = std::filesystem;

// Both variables are set before the application is built, because they steer how Qt starts: no
// display is needed, and Qt Quick draws in software. The style is also chosen here, since Qt Quick
// Controls must know it before any QML that uses controls is loaded.
QGuiApplication& gui() {
    static int argc = 1;
    static char name[] = "bv_screens_remote_page_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    // Kept to the end: the toolkit's devices cannot be destroyed after its own globals are.
    static auto* app = [] {
        auto* a = new QGuiApplication(argc, argv);
        QQuickStyle::setStyle("Material");
        install_key_translator();
        return a;
    }();
    return *app;
}

// Runs the event loop until `done` holds, at most 10 s.
template <typename Done>
bool settle(Done done) {
    // 200 turns of 50 ms make the 10 s. `done` is asked before each turn and once more at the end,
    // so it must bear repeated calls; if it already holds, no event loop runs.
    for (int i = 0; i < 200 && !done(); ++i) {
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

std::string t(std::string_view key, const app::TextParams& p = {}) { return app::texts().t(key, p); }

// Puts a real AppState on a temporary folder and the page's state on top of it. The page's two
// signals are recorded, notices as texts in `said` and focus requests as a count. Many values are
// read with property(), which goes through the meta-object by name as QML does, so a misspelt name
// gives an empty value rather than a build error.
class RemotePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        gui();
        char name[] = "/tmp/bv_screens_remote_page_XXXXXX";
        folder = mkdtemp(name);
        std::ofstream(folder / "app.json") << R"({"check_updates":false})";
        // Never asked: nothing here signs in, hosts or looks anything up.
        app::AppSetup s = testing::offline_setup(folder);
        // Reads s.assets, so it has to come before `s` is moved into the state.
        app::texts().load("en", s.assets);
        state.emplace(messenger, std::move(s));
        bool loaded = false;
        // Loading reports through a callback, so the event loop runs until it comes. If the
        // assertion fails, the test's body is skipped.
        state->load([&] { loaded = true; });
        ASSERT_TRUE(settle([&] { return loaded; }));
        App::set_state(&*state);
        page.emplace(*state, nullptr);
        QObject::connect(&*page, &RemotePageState::notify, [this](const QString& text) { said.push_back(text.toStdString()); });
        QObject::connect(&*page, &RemotePageState::focusPassword, [this] { ++focused; });
    }
    void TearDown() override {
        // The page was built on the state, so it goes first. The folder is removed last, when
        // nothing that was set up on it is left.
        page.reset();
        state.reset();
        fs::remove_all(folder);
    }

    fs::path folder;
    program::BinaryMessenger messenger;
    std::optional<app::AppState> state;
    std::optional<RemotePageState> page;
    std::vector<std::string> said;
    int focused = 0;
};

TEST_F(RemotePageTest, ConnectTrimsTheFieldAndRecordsTheTarget) {
    page->set_partner(" 123 456 789 ");
    page->set_password(" pw ");
    // True means that an attempt was started, not that it succeeded: without a core it is already
    // done on return. The head then says not connected, as no session was ever open.
    EXPECT_TRUE(page->connect());
    EXPECT_EQ(state->remote().target(), "123456789");
    ASSERT_FALSE(state->settings().recent.empty());
    EXPECT_EQ(state->settings().recent.front().target, "123456789");
    // Without a core the attempt ends at once, with the reason.
    EXPECT_EQ(state->remote().phase_name(), "done");
    EXPECT_EQ(page->property("sessionHead").toString().toStdString(), t("remote.notConnected"));

    page->set_partner("  my desk pc  ");
    // A finished attempt does not block the next one, and the newest target stands at the front of
    // the recent list.
    EXPECT_TRUE(page->connect());
    EXPECT_EQ(state->remote().target(), "my desk pc");
    EXPECT_EQ(state->settings().recent.front().target, "my desk pc");
    EXPECT_TRUE(said.empty());
}

TEST_F(RemotePageTest, AnEmptyFieldAsksForTheIdAndStartsNothing) {
    page->set_partner("127.0.0.1");
    page->connect();
    // Kept for comparison: a blank field must leave the last attempt's message as it was.
    const QString message = page->property("message").toString();
    for (const char* field : {"", "   "}) {
        page->set_partner(field);
        EXPECT_FALSE(page->connect());
    }
    EXPECT_EQ(said, (std::vector<std::string>{t("remote.enterId"), t("remote.enterId")}));
    // The last attempt's state stays on screen.
    EXPECT_EQ(state->remote().target(), "127.0.0.1");
    EXPECT_EQ(page->property("message").toString(), message);
    EXPECT_EQ(state->settings().recent.size(), 1u);
}

TEST_F(RemotePageTest, APendingRequestWhileIdleFillsTheFieldsAndConnects) {
    page->set_password("old");
    EXPECT_FALSE(page->takeConnectRequest());  // none pending
    state->connectTo("987654321");
    EXPECT_TRUE(page->takeConnectRequest());
    // The id stays ungrouped here, whereas pick and scanned write it as 123 456 789. The password
    // typed earlier is cleared, so it is not carried over to the new target.
    EXPECT_EQ(page->partner(), "987654321");
    EXPECT_EQ(page->password(), "");
    EXPECT_FALSE(page->takeConnectRequest());  // taken once
}

TEST_F(RemotePageTest, TheHostCardFollowsHosting) {
    // Nothing known yet.
    EXPECT_EQ(page->property("hostPasswordText").toString().toStdString(), "\u2014");
    EXPECT_FALSE(page->property("hostPasswordKnown").toBool());
    EXPECT_FALSE(page->property("newPasswordEnabled").toBool());
    EXPECT_EQ(page->property("loginQr").toString(), "");
    EXPECT_EQ(page->property("hostUnavailable").toString().toStdString(), "");

    // Stands in for the event of a core that has begun hosting. Id, password and login code are
    // all filled from this one event.
    state->incoming().handle({{"event", "ready"}, {"partner_id", "123456789"}, {"password", "abc123"}});
    EXPECT_EQ(page->property("hostId").toString().toStdString(), "\u2066123 456 789\u2069");
    EXPECT_EQ(page->hostIdPlain(), "123456789");
    EXPECT_EQ(page->property("hostPasswordText").toString().toStdString(), "\u2022\u2022\u2022\u2022\u2022\u2022");
    page->set_show_host_password(true);
    EXPECT_EQ(page->property("hostPasswordText").toString(), "abc123");
    EXPECT_EQ(page->property("loginQr").toString().toStdString(), app::login_qr("123456789", "abc123"));
    EXPECT_TRUE(page->property("newPasswordEnabled").toBool());
    EXPECT_EQ(page->property("newPasswordTip").toString().toStdString(), t("host.newPassword"));
    // No host runs here: the switch shows its value and cannot change it.
    EXPECT_FALSE(page->property("allowEnabled").toBool());
    // Reads the present value first, so the check holds whichever way the switch starts out.
    const bool allow = page->property("allow").toBool();
    page->setAllow(!allow);
    EXPECT_EQ(page->property("allow").toBool(), allow);

    // The new setting is waited for, as it need not be in place when update returns. With a fixed
    // password the button for a new one is off, and its tip changes to give the reason.
    state->update({{"fixedPassword", "fixed-pw-1"}});
    EXPECT_TRUE(settle([&] { return state->settings().fixed_password.has_value(); }));
    EXPECT_FALSE(page->property("newPasswordEnabled").toBool());
    EXPECT_EQ(page->property("newPasswordTip").toString().toStdString(), t("host.fixedPassword"));

    state->incoming().handle({{"event", "session"}, {"state", "open"}, {"name", "Lab"}, {"address", "10.0.0.2"}});
    EXPECT_EQ(page->property("incomingBanner").toString().toStdString(),
              t("incoming.banner", {{"name", "Lab"}, {"address", "10.0.0.2"}}));
    // The end clears the banner and fills hostEnded, with the event's own text as the reason.
    state->incoming().handle({{"event", "session"}, {"state", "ended"}, {"text", "Bye."}});
    EXPECT_EQ(page->property("incomingBanner").toString(), "");
    EXPECT_EQ(page->property("hostEnded").toString().toStdString(), t("host.ended", {{"why", "Bye."}}));
}

TEST_F(RemotePageTest, AScannedCodeFillsTheFields) {
    page->set_partner("old");
    page->set_password("old");
    // A link with an id alone empties the old password instead of keeping it for a different
    // computer. The code from login_qr further down carries both, and its password is filled in;
    // focus is requested either way.
    page->scanned(app::QrFound(std::optional<std::string>("belvantor://connect?id=123456789")));
    EXPECT_EQ(page->partner(), "123 456 789");
    EXPECT_EQ(page->password(), "");
    EXPECT_EQ(focused, 1);
    page->scanned(app::QrFound(std::optional<std::string>(app::login_qr("123456789", "pw-1"))));
    EXPECT_EQ(page->password(), "pw-1");
    EXPECT_EQ(focused, 2);
    // A result is a text, no text or an error. A text that is not a connect link gets the same
    // notice as no code at all, and only the error brings a reason along.
    page->scanned(app::QrFound(std::optional<std::string>()));
    page->scanned(app::QrFound(std::optional<std::string>("https://example.org")));
    page->scanned(app::QrFound(std::unexpected(std::string("bad file"))));
    EXPECT_EQ(said, (std::vector<std::string>{t("qr.filled"), t("qr.filled"), t("qr.none"), t("qr.none"),
                                              t("qr.failed", {{"why", "bad file"}})}));
    EXPECT_EQ(page->partner(), "123 456 789");  // failures change no field
}

TEST_F(RemotePageTest, ChipsAndPicking) {
    state->addRecent("127.0.0.1", "");
    const auto chips = page->property("chips").toList();
    ASSERT_EQ(chips.size(), 1);
    EXPECT_EQ(chips[0].toMap()["label"].toString().toStdString(), "\u2066127.0.0.1\u2069");
    EXPECT_TRUE(chips[0].toMap()["removable"].toBool());
    page->set_password("x");
    // Picking a chip works like scanning an id without a password: grouped id, empty password, one
    // focus request.
    page->pick("123456789");
    EXPECT_EQ(page->partner(), "123 456 789");
    EXPECT_EQ(page->password(), "");
    EXPECT_EQ(focused, 1);
    page->removeRecent("127.0.0.1");
    EXPECT_TRUE(page->property("chips").toList().isEmpty());
}

TEST_F(RemotePageTest, TheCardsStandSideBySideFrom640) {
    QQmlEngine engine;
    engine.addImportPath("qrc:/qt/qml");
    QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Belvantor/App/RemotePage.qml"));
    // setParentItem makes the root only a visual child of the window, so this pointer owns it.
    // Being declared after the engine and the component, it is deleted before them.
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(root) << component.errorString().toStdString();
    QQuickWindow window;
    root->setParentItem(window.contentItem());
    const std::string shots = BV_BINARY_DIR "/screens-shots";
    fs::create_directories(shots);
    // The same page is resized across the boundary, so both layouts come from one instance.
    for (const int width : {639, 640}) {
        window.resize(width, 700);
        root->setSize(QSizeF(width, 700));
        window.show();
        auto* host = root->findChild<QQuickItem*>("hostCard");
        auto* control = root->findChild<QQuickItem*>("controlCard");
        ASSERT_TRUE(host && control);
        ASSERT_TRUE(settle([&] { return host->width() > 0 && control->width() > 0; }));
        // The picture is saved for people to look at; no check reads it.
        window.grabWindow().save(QString::fromStdString(shots + "/remote_page_" + std::to_string(width) + ".png"));
        if (width < 640) {
            EXPECT_EQ(host->x(), control->x());
            EXPECT_GE(control->y(), host->y() + host->height() + 16 - 0.5);
            // Stacked cards take the whole width but 32 pixels: 639 - 32 = 607.
            EXPECT_NEAR(host->width(), width - 32, 0.5);
        } else {
            EXPECT_EQ(host->y(), control->y());
            EXPECT_NEAR(control->x(), host->x() + host->width() + 16, 0.5);
            // With the same 32 pixels off, 608 remain; less the gap of 16, each card gets 296. In
            // height both fill the window, at least 700 - 32 = 668, with half a pixel of
            // tolerance.
            EXPECT_NEAR(host->width(), control->width(), 0.5);
            EXPECT_NEAR(host->height(), control->height(), 0.5);
            EXPECT_GE(host->height(), 700 - 32 - 0.5);
        }
    }
}

}  // namespace
}  // namespace bv::screens
