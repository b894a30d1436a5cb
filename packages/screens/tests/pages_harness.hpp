#pragma once
// A page as a person uses it: a private Xvfb, the real AppState against
// the test registration server on loopback (as an organisation server or,
// with its CA, as the link service and web site), the page in a real
// window, clicks and keys through xdotool, and pictures of the window.

#include <bv/app/state/app_state.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/common.hpp>
#include <bv/screens/i18n.hpp>

#include "qt_wait.hpp"  // the application's tests' waits
#include "scripted_core.hpp"
#include "support/offline_setup.hpp"
#include "support/test_server_process.hpp"
#include "support/x_server.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QThread>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(Belvantor_AppPlugin)

namespace bv::screens::testing {

namespace fs = std::filesystem;
using reg::testing::TestServer;

// Before any thread: the X server, then (as root) a network namespace of
// the process's own, the test mode's folders. A run of this program that
// the program starts (on another scene graph) shows its windows on the
// same X server: inside the namespace a server of its own could take
// another one's display number.
struct ProcessSetup {
    ProcessSetup() {
        if (const char* shared = std::getenv("BV_SCREENS_TEST_DISPLAY")) {
            setenv("DISPLAY", shared, 1);
        } else {
            x.emplace();
            setenv("DISPLAY", x->display().c_str(), 1);
            setenv("BV_SCREENS_TEST_DISPLAY", x->display().c_str(), 1);
        }
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Frames drawn on this thread: a grab shows what the last change drew.
        setenv("QSG_RENDER_LOOP", "basic", 1);
        if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) (void)!std::system("ip link set lo up");
        char t[] = "/tmp/bv_screens_pages_XXXXXX";
        folder = mkdtemp(t);
        setenv("TMPDIR", folder.c_str(), 1);
        setenv("BELVANTOR_TEST_MODE", "1", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~ProcessSetup() { fs::remove_all(folder); }
    std::optional<media::testing::XServer> x;
    fs::path folder;
};

inline QGuiApplication& gui_app() {
    static int argc = 1;
    static char name[] = "bv_screens_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        auto* a = new QGuiApplication(argc, argv);
        install_key_translator();
        return a;
    }();
    return *app;
}

using app::testing::der_of;
using app::testing::wait_until;

// Lets the event loop run for a while (for what must not happen).
inline void settle_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A recording `xdg-open` first on PATH while it lives: each run appends
// its arguments as one line. `take_away()` leaves a PATH without any opener,
// so none can start.
class RecordingOpener {
public:
    explicit RecordingOpener(const fs::path& folder) : bin_(folder / "bin"), log_(folder / "opened") {
        fs::create_directories(bin_);
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_.string() << "'\n";
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
        old_path_ = std::getenv("PATH");
        setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    }
    ~RecordingOpener() { setenv("PATH", old_path_.c_str(), 1); }
    RecordingOpener(const RecordingOpener&) = delete;
    RecordingOpener& operator=(const RecordingOpener&) = delete;

    // What was opened, one line each, once `lines` have come.
    std::string opened(std::size_t lines = 1) {
        wait_until([&] {
            const std::string t = text();
            return std::count(t.begin(), t.end(), '\n') >= std::ptrdiff_t(lines);
        });
        return text();
    }
    // The tests' own input tool stays reachable.
    void take_away() {
        fs::remove(bin_ / "xdg-open");
        const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (!xdotool.isEmpty()) fs::create_symlink(xdotool.toStdString(), bin_ / "xdotool");
        setenv("PATH", bin_.c_str(), 1);
    }

private:
    std::string text() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path bin_, log_;
    std::string old_path_;
};

inline QString tr_key(const char* key, const QVariantMap& params = {}) { return Common::t(key, params); }

// The requests the server logged, up to and including the first of `last`.
inline std::vector<app::Json> requests_until(TestServer& server, const std::string& last) {
    std::vector<app::Json> out;
    for (;;) {
        out.push_back(app::Json::parse(server.next_line("request")));
        if (out.back()["path"] == last) return out;
    }
}
inline bool asked(const std::vector<app::Json>& requests, const std::string& path) {
    for (const auto& r : requests)
        if (r["path"] == path) return true;
    return false;
}

class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        gui_app();
        folder = fs::path(std::getenv("TMPDIR")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder);
    }
    void TearDown() override {
        window = nullptr;
        engine.reset();
        // Calls of the pages still on their way back (the book's reads
        // the state when its reply comes): loopback answers them at once.
        settle_for(300);
        // Dialogs left open by a failed test: their callbacks saw its locals.
        while (auto* d = qobject_cast<DialogRequest*>(Common::instance().dialog())) {
            QObject::disconnect(d, &DialogRequest::finished, d, nullptr);
            d->cancel();
        }
        state.reset();
        fs::remove_all(folder);
    }

    // The link service and web site are `link` when given.
    app::AppSetup app_setup(const TestServer* link) const {
        app::AppSetup s = offline_setup(folder);
        if (link) {
            s.endpoints.link_host = "localhost";
            s.endpoints.link_port = link->port;
            s.endpoints.link_root_key = link->root;
            s.endpoints.link_anchors_der = std::vector{der_of(link->ca)};
            s.web_base = "https://localhost:" + std::to_string(link->port);
            s.web.anchors_der = std::vector{der_of(link->ca)};
        }
        return s;
    }
    // The state over app.json's `text` (none: defaults).
    void open_state(const TestServer* link, const std::string& app_json = {}) {
        if (!app_json.empty()) std::ofstream(folder / "app.json") << app_json;
        load_state(app_setup(link));
    }
    // The same over the scripted core (the application's tests' stand-in).
    void open_scripted_state(const TestServer* link, const std::string& app_json) {
        app::core::testing::Scripted::reset();
        std::ofstream(folder / "app.json") << app_json;
        auto s = app_setup(link);
        s.core = [] { return app::core::testing::Scripted::core(); };
        load_state(std::move(s));
    }
    void load_state(app::AppSetup s) {
        state.emplace(messenger, std::move(s));
        App::set_state(&*state);
        bool done = false;
        state->load([&] { done = true; });
        ASSERT_TRUE(wait_until([&] { return done; }));
    }
    // The scripted core's host starts so far, and the last one's call.
    static int host_starts(std::string* last = nullptr) {
        int n = 0;
        for (const auto& c : app::core::testing::Scripted::calls_now()) {
            if (!c.starts_with("host_start ")) continue;
            ++n;
            if (last) *last = c;
        }
        return n;
    }
    // An organisation server with its pin, as app.json stores it.
    static std::string org_json(const TestServer& server) {
        return R"({"server": ")" + server.address() + R"(", "pin": ")" + server.pin +
               R"(", "check_updates": false})";
    }
    bool sign_in(const std::string& user, const std::string& password) {
        std::optional<bool> ok;
        state->sign_in(user, password, [&](auto r) { ok = r.has_value() && !r->has_value(); });
        return wait_until([&] { return ok.has_value(); }) && *ok;
    }

    // A window of `w` x `h` holding `body` (QML of the page) and the overlays.
    void show(const QString& body, int w = 800, int h = 600) {
        const QString qml = QStringLiteral(
                                "import QtQuick\nimport QtQuick.Controls.Material\nimport Belvantor.App\n"
                                "ApplicationWindow { width: %1; height: %2; visible: true\n"
                                "  font: Theme.bodyFont; color: Theme.surface\n"
                                "  Material.theme: Theme.dark ? Material.Dark : Material.Light\n"
                                "  Material.primary: Theme.primary; Material.accent: Theme.primary\n"
                                "  Material.background: Theme.surface; Material.foreground: Theme.onSurface\n"
                                "  LayoutMirroring.enabled: I18n.rtl; LayoutMirroring.childrenInherit: true\n"
                                "  %3\n  Overlays { anchors.fill: parent }\n}\n")
                                .arg(w)
                                .arg(h)
                                .arg(body);
        show_window(qml);
    }
    // A window made from `qml`, a whole document whose root is the window.
    void show_window(const QString& qml) {
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->loadData(qml.toUtf8());
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        ASSERT_TRUE(window);
        ASSERT_TRUE(wait_until([&] { return window->isExposed(); }));
        window->requestActivate();
        settle_for(200);
        // No window manager: the focus goes to the window directly.
        (void)!std::system(("xdotool windowfocus --sync " + std::to_string(window->winId()) + " >/dev/null 2>&1").c_str());
    }

    QQuickItem* item(const char* name) {
        QQuickItem* found = nullptr;
        wait_until([&] {
            found = find(name);
            return found && found->isVisible();
        }, std::chrono::seconds(10));
        return found;
    }
    QQuickItem* find(const char* name) {
        // The visual tree from the window's root (popups lie under its
        // overlay), as delegates of a list have no object parent.
        const QString wanted = QString::fromLatin1(name);
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
            if (at->objectName() == wanted) return at;
            for (QQuickItem* child : at->childItems())
                if (QQuickItem* hit = walk(child)) return hit;
            return nullptr;
        };
        QQuickItem* root = window->contentItem();
        while (root->parentItem()) root = root->parentItem();
        if (QQuickItem* hit = walk(root)) return hit;
        for (QObject* o : window->findChildren<QObject*>(wanted))
            if (auto* i = qobject_cast<QQuickItem*>(o)) return i;
        return nullptr;
    }
    // Any object by name in the window's object tree (a popup, a menu).
    QObject* object(const char* name) { return window->findChild<QObject*>(QString::fromLatin1(name)); }
    static void xdo(const std::string& args) {
        const std::string cmd = "xdotool " + args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // A real click at the item's centre.
    void click(QQuickItem* i) {
        ASSERT_TRUE(i);
        const QPoint p = i->mapToGlobal(QPointF(i->width() / 2, i->height() / 2)).toPoint();
        // A synced move to where the pointer already is waits for a motion
        // that never comes.
        if (p == QCursor::pos()) xdo("click 1");
        else xdo("mousemove --sync " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1");
        settle_for(150);
    }
    void click(const char* name) { click(item(name)); }
    void type(const std::string& text) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        xdo("type --delay 5 " + quoted + "'");
        settle_for(100);
    }
    void key(const std::string& name) {
        xdo("key " + name);
        settle_for(100);
    }
    void fill(const char* field, const std::string& text) {
        click(field);
        key("ctrl+a");
        key("BackSpace");
        type(text);
    }
    QString text_of(const char* name) {
        QQuickItem* i = item(name);
        return i ? i->property("text").toString() : QString();
    }
    QImage shot(const std::string& name) {
        QImage img = window->grabWindow();
        img.save(QString::fromStdString((fs::path(std::getenv("BV_SHOTS") ? std::getenv("BV_SHOTS") : "/tmp") /
                                         (name + ".png")).string()));
        return img;
    }
    // How many pixels of the item's area are near `colour`.
    int pixels_near(const QImage& img, QQuickItem* i, QColor colour, int tolerance = 40) {
        const QPointF tl = i->mapToScene({0, 0});
        const qreal dpr = window->devicePixelRatio();
        int n = 0;
        for (int y = int(tl.y() * dpr); y < int((tl.y() + i->height()) * dpr) && y < img.height(); ++y)
            for (int x = int(tl.x() * dpr); x < int((tl.x() + i->width()) * dpr) && x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                        std::abs(c.blue() - colour.blue()) < tolerance)
                    ++n;
            }
        return n;
    }
    DialogRequest* dialog() {
        DialogRequest* d = nullptr;
        wait_until([&] { return (d = qobject_cast<DialogRequest*>(Common::instance().dialog())) != nullptr; },
                   std::chrono::seconds(20));
        return d;
    }
    QString message() {
        wait_until([&] { return !Common::instance().message().isEmpty(); }, std::chrono::seconds(20));
        return Common::instance().message();
    }
    void clear_message() {
        Common::instance().show({});
    }

    fs::path folder;
    program::BinaryMessenger messenger;
    std::optional<app::AppState> state;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

}  // namespace bv::screens::testing
