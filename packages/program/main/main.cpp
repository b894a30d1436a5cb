// belvantor: opens the window, runs the application (data/app.so beside
// this file) in our engine and serves its two channels with the program.
// Every argument after the program's name goes to the application as given.

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_channel.hpp"
#include "bv/program/engine.hpp"
#include "bv/program/start_marks.hpp"
#include "screen_texture.hpp"

namespace {

using namespace bv::program;

constexpr int origin_x = 10, origin_y = 10, logical_width = 768, logical_height = 432;

int fail(const std::string& what) {
    std::fprintf(stderr, "belvantor: %s\n", what.c_str());
    return 1;
}

bool platform_is(const char* name) {
    const char* p = std::getenv("QT_QPA_PLATFORM");
    if (!p || !*p) return std::strcmp(name, "xcb") == 0;
    return std::strncmp(p, name, std::strlen(name)) == 0;
}

// Said before the toolkit starts, which would otherwise abort on it.
std::string display_problem() {
    if (platform_is("wayland")) {
        const char* w = std::getenv("WAYLAND_DISPLAY");
        return w && *w ? std::string() : "no display: WAYLAND_DISPLAY is not set";
    }
    if (!platform_is("xcb")) return {};
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return "no display: DISPLAY is not set";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool bad = xcb_connection_has_error(c) != 0;
    xcb_disconnect(c);
    return bad ? "cannot open the display " + std::string(d) : std::string();
}

// (10, 10), 768 x 432 logical pixels, times the device pixel ratio of the
// screen at the origin, each product truncated. The toolkit would round a
// scaled position (12.5 to 13), so on X the native geometry is set here.
void place(QQuickWindow& window) {
    QScreen* screen = QGuiApplication::screenAt(QPoint(origin_x, origin_y));
    if (!screen) screen = QGuiApplication::primaryScreen();
    const double scale = screen ? screen->devicePixelRatio() : 1.0;
    window.setGeometry(origin_x, origin_y, logical_width, logical_height);
    if (!platform_is("xcb")) return;
    window.create();
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return;
    const std::uint32_t values[] = {std::uint32_t(int(origin_x * scale)), std::uint32_t(int(origin_y * scale)),
                                    std::uint32_t(int(logical_width * scale)),
                                    std::uint32_t(int(logical_height * scale))};
    xcb_configure_window(x11->connection(), xcb_window_t(window.winId()),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(x11->connection());
}

}  // namespace

int main(int argc, char** argv) {
    start_mark("main");
    // Copied before the toolkit sees them; it gets the program's name only,
    // so it strips nothing that the application should have.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (auto problem = display_problem(); !problem.empty()) return fail(problem);

    auto folder = program_folder();
    if (!folder) return fail(folder.error().display());
    const std::string app_path = *folder + "/data/app.so";
    auto entry = load_app(app_path);
    if (!entry) return fail(entry.error().display());
    start_mark("app_loaded");

    // A window update waits for the toolkit's idle time (5 ms by default)
    // before it is rendered: a remote frame would wait that long on every
    // frame. Rendered on the next pass of the event loop instead; a value
    // the user set is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");

    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("belvantor"), nullptr};
    QGuiApplication application(qt_argc, qt_argv);

    auto engine = std::make_unique<Engine>();
    auto screens = std::make_unique<ScreenTexture>(engine->textures(), engine->messenger());
    auto app_channel = make_app_channel(engine->messenger());

    start_mark("entry");
    (*entry)(*engine, arguments);
    start_mark("entry_done");
    std::unique_ptr<QQmlComponent> component = engine->take_root();
    if (!component) return fail("the application " + app_path + " gave no root component");
    if (component->isLoading()) return fail("the application's root component loads asynchronously");
    std::unique_ptr<QObject> root(component->isReady() ? component->create() : nullptr);
    auto* item = qobject_cast<QQuickItem*>(root.get());
    if (!item)
        return fail("the application's root component makes no item: " +
                    (component->isError() ? component->errorString().simplified().toStdString()
                                          : std::string("not an Item")));
    start_mark("root_created");

    auto window = std::make_unique<QQuickWindow>();
    window->setTitle("Belvantor");
    item->setParentItem(window->contentItem());
    auto fit = [&window, item] { item->setSize(window->size()); };
    QObject::connect(window.get(), &QWindow::widthChanged, item, fit);
    QObject::connect(window.get(), &QWindow::heightChanged, item, fit);
    place(*window);
    fit();
    // On the render thread, after the swap of the first frame.
    auto first_swap = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(
        window.get(), &QQuickWindow::frameSwapped, window.get(),
        [first_swap] {
            if (!first_swap->exchange(true)) start_mark("first_frame");
        },
        Qt::DirectConnection);
    // Shown once the scene is there, so the first frame holds it.
    window->show();

    const int code = application.exec();

    // The scene goes before any Screen reference: no copy can run on a
    // released Screen once the window and its render thread are gone.
    app_channel.reset();
    root.reset();
    window.reset();
    screens.reset();
    component.reset();
    engine.reset();
    return code;
}
