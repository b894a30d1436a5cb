/*
 * Runs QML scenes in real windows on a private X server, so that tests can click them and read
 * back the pixels the screen shows. One desktop, made on first use, holds the X server, the
 * application and the QML engine, and all windows share it until the last test is over. A window
 * is built from a piece of QML and returns from its constructor once a frame is drawn; pictures
 * wait for a further frame, and both waits pump Qt's events on the calling thread.
 */
#include "support/screen_test.hpp"

#include "support/x_server.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

// Stands outside the namespaces because the macro declares a symbol the plugin defines globally;
// the reference keeps a statically linked plugin in the program.
Q_IMPORT_QML_PLUGIN(Belvantor_AppPlugin)

namespace bv::screens::testing {

namespace {

struct Desktop {
    // Declared first, so the server runs before the constructor's body needs its display name, and
    // ends only after the destructor has let go of engine and application.
    media::testing::XServer x{"1280x800x24"};
    std::optional<QGuiApplication> app;
    std::optional<QQmlEngine> qml;
    ~Desktop() {
        qml.reset();
        app.reset();
    }

    Desktop() {
        // The environment has to be complete before the application is built below, as Qt picks
        // its platform plugin and display then.
        setenv("DISPLAY", x.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("FONTCONFIG_FILE", BV_SOURCE_DIR "/packages/screens/tests/fonts.conf", 1);
        setenv("QT_QUICK_CONTROLS_STYLE", "Material", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        unsetenv("QT_SCALE_FACTOR");
        // Mesa's drivers stay loaded, so that what they keep until exit is
        // named in leak reports (and suppressed there).
        for (const char* mesa : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
            dlopen(mesa, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
        // Static, since QGuiApplication keeps references to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "bv_screens_test";
        static char* argv[] = {name, nullptr};
        app.emplace(argc, argv);
        qml.emplace();
        qml->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The module's types (and singletons) are known from the start.
        QQmlComponent module(&*qml);
        module.setData("import QtQml\nimport Belvantor.App\nQtObject {}\n", QUrl(QStringLiteral("qrc:/test/Module.qml")));
        delete module.create();
    }
};

Desktop* made = nullptr;

Desktop& desktop() {
    if (!made) made = new Desktop;
    return *made;
}

// The engine, the application and the X server end after the last test,
// while Qt's own thread data still lives.
class DesktopEnd : public ::testing::Environment {
    void TearDown() override {
        // Null when no test asked for the desktop, and deleting null does nothing.
        delete made;
        made = nullptr;
    }
};
// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it.
[[maybe_unused]] const auto* const desktop_end = ::testing::AddGlobalTestEnvironment(new DesktopEnd);

}  // namespace

QQmlEngine& engine() { return *desktop().qml; }

// The condition is tested before the deadline, so one that already holds returns true without
// handling any event.
bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending; the pause keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The first arg call fills %1 with the body, the next two the width and height, so a body must
// carry no such markers of its own.
QmlWindow::QmlWindow(const QString& body, QSize size) {
    QQmlComponent component(&engine());
    component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls.Material\nimport Belvantor.App\n"
                                     "Window {\n width: %2; height: %3; color: Theme.surface\n"
                                     " flags: Qt.FramelessWindowHint\n %1\n}\n")
                          .arg(body)
                          .arg(size.width())
                          .arg(size.height())
                          .toUtf8(),
                      QUrl(QStringLiteral("qrc:/test/Window.qml")));
    QObject* made = component.create();
    if (!made) ADD_FAILURE() << component.errorString().toStdString();
    window_.reset(qobject_cast<QQuickWindow*>(made));
    // A recorded failure doesn't stop a constructor, and the other methods use the window
    // unchecked.
    if (!window_) std::abort();
    window_->setPosition(0, 0);
    window_->show();
    EXPECT_TRUE(wait_until([&] { return window_->isExposed(); }));
    next_frame();
}

QmlWindow::~QmlWindow() {
    // Hidden first, so that the render loop lets go of the scene's textures.
    window_->hide();
    window_->releaseResources();
    QCoreApplication::processEvents();
    // Processing events outside a running loop leaves deferred deletions waiting, so the next line
    // delivers them and the window is gone before the destructor returns.
    window_.release()->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QObject* QmlWindow::find(const char* name) {
    QObject* found = window_->findChild<QObject*>(QString::fromLatin1(name));
    if (!found) {
        ADD_FAILURE() << "no object named " << name;
        std::abort();
    }
    return found;
}

void QmlWindow::next_frame() {
    bool drawn = false;
    auto connection = QObject::connect(window_.get(), &QQuickWindow::frameSwapped, [&] { drawn = true; });
    // An idle scene draws nothing by itself; without this request the wait could run to its
    // timeout.
    window_->update();
    EXPECT_TRUE(wait_until([&] { return drawn; }));
    QObject::disconnect(connection);
}

// The area is in window coordinates: with the window at (0, 0), an area at (10, 20) is read from
// the screen at (10, 20).
QImage QmlWindow::shot(QRect area) {
    next_frame();
    const QPoint at = window_->position();
    return window_->screen()
        ->grabWindow(0, at.x() + area.x(), at.y() + area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

void QmlWindow::click(QPointF point) {
    const QPointF at = QPointF(window_->position()) + point;
    // Without --sync, which waits for the pointer to move and so hangs when
    // it is already there; one client's requests reach the server in order.
    const int code = QProcess::execute(QStringLiteral("xdotool"),
                                       {QStringLiteral("mousemove"), QString::number(int(at.x())),
                                        QString::number(int(at.y())), QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_EQ(code, 0) << "xdotool";
}

QPointF centre_of(QObject* item) {
    auto* quick = qobject_cast<QQuickItem*>(item);
    // Anything but a visual item gives the point (0, 0).
    if (!quick) return {};
    return quick->mapToScene(QPointF(quick->width() / 2, quick->height() / 2));
}

int run_on_software_scene_graph(const std::string& filter) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    env.insert(QStringLiteral("QSG_RHI_BACKEND"), QStringLiteral("software"));
    // Replaced only where the caller already set leak options.
    if (env.contains(QStringLiteral("LSAN_OPTIONS")))
        env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=" BV_SOURCE_DIR "/cmake/lsan-software.supp"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // This very program, whether or not it has made its application yet.
    child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                {QStringLiteral("--gtest_filter=") + QString::fromStdString(filter)});
    if (!child.waitForFinished(240000)) {
        child.kill();
        child.waitForFinished();
        return -1;
    }
    // A crash or a timeout gives -1, so 0 means that the child's googletest run passed.
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

void keep(const QImage& picture, const std::string& name) {
    const std::string folder = BV_BINARY_DIR "/screens-shots";
    std::filesystem::create_directories(folder);
    const char* backend = std::getenv("QT_QUICK_BACKEND");
    // Keeps the two runs' pictures apart: "menu" becomes menu.png, or menu-software.png in the
    // software run.
    const std::string suffix = backend ? std::string("-") + backend : std::string();
    picture.save(QString::fromStdString(folder + "/" + name + suffix + ".png"));
}

}  // namespace bv::screens::testing
