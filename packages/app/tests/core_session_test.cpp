// One process, one core, both roles, as a person uses the application: the
// real core library in this process hosts the screen of one Xvfb
// (registered with the test registration server as an organisation
// server) and controls it from a window on another Xvfb, drawn by the
// engine layer's ExternalTexture through the real screen plugin. The
// process runs in a network namespace of its own.

#include <bv/app/core/day_log.hpp>
#include <bv/app/core/incoming.hpp>
#include <bv/app/core/remote.hpp>
#include <bv/app/core/updates.hpp>
#include <bv/app/server/server_api.hpp>
#include <bv/app/texts.hpp>
#include <bv/program/engine.hpp>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sched.h>
#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "app_channel.hpp"
#include "qt_wait.hpp"
#include "screen_texture.hpp"
#include "support/program_run.hpp"
#include "support/test_server_process.hpp"
#include "support/x_server.hpp"

namespace bv::app::core {
namespace {

namespace fs = std::filesystem;
using media::testing::Painter;
using media::testing::XServer;

// Before any thread: the namespace, the folders and the core's display.
struct ProcessSetup {
    ProcessSetup() {
        // Started before the namespace: an X server started inside a
        // namespace of its own sees none of the others' listening sockets,
        // can take a display number that another server holds, and takes
        // over that server's socket file for every process on the machine.
        host_x.emplace();
        window_x.emplace("1024x768x24");
        if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            why_not = "no network namespace of its own (needs root)";
        }
        char t[] = "/tmp/bv_app_core_session_XXXXXX";
        folder = mkdtemp(t);
        setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
        unsetenv("BELVANTOR_TEST_MODE");
        setenv("BV_CORE_LIB", BV_CORE_PATH, 1);
    }
    ~ProcessSetup() { fs::remove_all(folder); }
    std::optional<XServer> host_x, window_x;
    std::string why_not;
    fs::path folder;
};
ProcessSetup setup;

using bv::app::testing::wait_until;

// The host's pointer, as its X server has it.
std::pair<int, int> pointer(xcb_connection_t* c) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    std::pair<int, int> at{r ? r->root_x : -1, r ? r->root_y : -1};
    free(r);
    return at;
}

// Whether a thread of this process has the name.
bool thread_named(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

const char* const scene = R"(
import QtQuick
import Belvantor.Engine
Rectangle {
    color: "#000000"
    ExternalTexture { objectName: "screen"; anchors.fill: parent }
}
)";

class CoreSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!setup.why_not.empty()) return;
        // Mesa's drivers stay loaded, so that what they keep until exit is
        // named in leak reports (and suppressed there).
        for (const char* mesa : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
            dlopen(mesa, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
        host_x = &*setup.host_x;
        window_x = &*setup.window_x;
        setenv("DISPLAY", host_x->display().c_str(), 1);  // the core's host captures this one
        static int argc = 3;
        static std::string display = window_x->display();
        static char name[] = "bv_app_core_session_test", option[] = "-display";
        static char* argv[] = {name, option, display.data(), nullptr};
        app = new QGuiApplication(argc, argv);
        texts().load("en", asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app"));
        server = new reg::testing::TestServer();
    }
    static void TearDownTestSuite() {
        delete server;
        delete app;
    }

    void SetUp() override {
        if (!setup.why_not.empty()) GTEST_SKIP() << setup.why_not;
        painter.emplace(host_x->display());
        painter->clear(0x808080);
        painter->fill(600, 300, 480, 360, 0xD02020);  // the marker
        engine.emplace();
        screens.emplace(engine->textures(), engine->messenger());
        app_channel = program::make_app_channel(engine->messenger());
        auto component = std::make_unique<QQmlComponent>(&engine->qml());
        component->setData(scene, QUrl("core_session_test.qml"));
        root.reset(qobject_cast<QQuickItem*>(component->create()));
        ASSERT_TRUE(root) << component->errorString().toStdString();
        window.emplace();
        window->setTitle("Belvantor");
        root->setParentItem(window->contentItem());
        window->setGeometry(0, 0, 480, 270);
        root->setSize(QSizeF(480, 270));
        window->show();
        incoming.emplace();
        remote.emplace(engine->messenger());
        api = *ServerApi::make(server->address(), server->pin, std::nullopt);
    }
    void TearDown() override {
        // A session's decoder thread lets its picture go after the session
        // has been freed: the process does not end before it has.
        if (remote) {
            EXPECT_TRUE(wait_until([] { return !thread_named("bv-video"); }));
        }
        remote.reset();
        incoming.reset();
        root.reset();
        window.reset();
        screens.reset();
        app_channel.reset();
        engine.reset();
        painter.reset();
    }

    HostConfig config() const {
        return {.dir = (setup.folder / "core/host").string(), .server = server->address(), .server_pin = server->pin,
                .name = "Desk", .allow = true, .password = std::nullopt, .token = std::nullopt};
    }

    // Hosting ready with an id from the server, then a session from this
    // same process to it, allowed at the prompt, with control and a picture.
    void open_session() {
        incoming->start(config());
        ASSERT_EQ(incoming->state(), "starting");
        ASSERT_TRUE(wait_until([&] { return incoming->state() == "running"; })) << incoming->view().text.value_or("");
        ASSERT_TRUE(incoming->view().id && incoming->view().password);
        EXPECT_TRUE(std::regex_match(*incoming->view().id, std::regex("[0-9]{3} [0-9]{3} [0-9]{3}")))
            << *incoming->view().id;
        EXPECT_EQ(incoming->view().server, server->address());
        // By its id, through the server's lookup: a host with an id refuses
        // a Hello for another id, and an address names none.
        target = *incoming->view().id;
        std::erase(target, ' ');
        remote->connect(target, *incoming->view().password, *api, (setup.folder / "core").string(), std::nullopt);
        ASSERT_EQ(remote->view().phase, Phase::connecting);
        ASSERT_TRUE(wait_until([&] { return incoming->view().prompt || remote->view().phase == Phase::done; }));
        ASSERT_TRUE(incoming->view().prompt) << story();
        incoming->answer(true);
        ASSERT_TRUE(wait_until([&] { return remote->texture_id() && remote->view().control_ready == true; }))
            << remote->view().message.value_or("");
        EXPECT_TRUE(incoming->view().session);
        root->findChild<QQuickItem*>("screen")->setProperty("textureId", qint64(*remote->texture_id()));
    }

    // What the controller went through, for a failure's message.
    std::string story() const {
        std::string out = "phase " + remote->phase_name().toStdString() + ", message " +
                          remote->view().message.value_or("(none)") + ", status:";
        for (const auto& s : remote->view().status) out += "\n  " + s;
        return out;
    }

    // The window shows the host's screen: the marker where it is, scaled
    // to the window, and the grey beside it.
    bool shows_marker() {
        program::testing::XClient x(window_x->display());
        const auto area = x.geometry(std::uint32_t(window->winId()));
        if (area.width != 480 || area.height != 270) return false;
        const auto shot = x.shot(area);
        const bool ok = program::testing::near(shot.at(210, 110), 0xD02020, 24) &&
                        program::testing::near(shot.at(40, 40), 0x808080, 24);
        // Kept beside the test for a person to look at.
        if (ok) shot.save(BV_BINARY_DIR "/packages/app/core_session_window.png");
        return ok;
    }

    static inline XServer* host_x = nullptr;
    static inline XServer* window_x = nullptr;
    static inline QGuiApplication* app = nullptr;
    static inline reg::testing::TestServer* server = nullptr;
    std::optional<Painter> painter;
    std::optional<program::Engine> engine;
    std::optional<program::ScreenTexture> screens;
    std::unique_ptr<program::MethodChannel> app_channel;
    std::unique_ptr<QQuickItem> root;
    std::optional<QQuickWindow> window;
    std::optional<Incoming> incoming;
    std::optional<Remote> remote;
    std::shared_ptr<ServerApi> api;
    std::string target;
};

TEST_F(CoreSession, HostAndControllerInOneProcess) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    EXPECT_TRUE(wait_until([&] { return shows_marker(); })) << "the window never showed the host's screen";

    xcb_connection_t* hx = xcb_connect(host_x->display().c_str(), nullptr);
    remote->input(Json::array({Json{{"t", "move"}, {"x", 100}, {"y", 200}}}));
    EXPECT_TRUE(wait_until([&] { return pointer(hx) == std::pair{100, 200}; }));
    xcb_disconnect(hx);

    const std::uint64_t session = remote->session_id();
    remote->end();
    ASSERT_TRUE(wait_until([&] { return remote->view().phase == Phase::done; }));
    EXPECT_EQ(remote->view().message, "You ended the session.");
    EXPECT_FALSE(remote->texture_id());
    EXPECT_EQ(remote->session_id(), 0u);
    EXPECT_TRUE(wait_until([&] { return screens->size() == 0; }));
    // Freed in the core: its id names nothing any more.
    auto core = Core::instance();
    ASSERT_TRUE(core);
    EXPECT_TRUE(wait_until([&] {
        void* screen = core->functions().session_screen(session);
        core->release_screen(screen);
        return screen == nullptr;
    }));
    EXPECT_TRUE(wait_until([&] { return !incoming->view().session; }));

    const std::string password = *incoming->view().password;
    incoming->stop();
    app_log_flush();
    std::ifstream in(setup.folder / "state/belvantor/logs" / log_file_name(local_now()));
    std::stringstream log;
    log << in.rdbuf();
    for (const std::string& line : {"session " + target + ": open ", "session " + target + ": control ",
                                   "session " + target + ": ended You ended the session.", std::string("incoming: prompt "),
                                   std::string("incoming: session open ")})
        EXPECT_NE(log.str().find(line), std::string::npos) << line << "\n" << log.str();
    EXPECT_EQ(log.str().find(password), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("incoming: password"), std::string::npos);
    EXPECT_EQ(log.str().find("incoming: ready"), std::string::npos);
}

TEST_F(CoreSession, RestartsWhileAControllerIsServedKeepTheWindowGoing) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::uint64_t first = incoming->host_id();
    // The UI thread's ticks and the window's frames while hosting restarts
    // twice: the old host takes seconds to stop, on the worker thread.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, widest = 0;
    int ticks = 0, swaps = 0;
    QTimer tick;
    tick.setInterval(16);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (ticks++ > 0) widest = std::max(widest, now - last);
        last = now;
        root->findChild<QQuickItem*>("screen")->update();
    });
    QObject::connect(&*window, &QQuickWindow::frameSwapped, [&] { ++swaps; });
    tick.start();
    incoming->start(config());
    incoming->start(config());
    EXPECT_EQ(incoming->state(), "starting");
    ASSERT_TRUE(wait_until([&] { return incoming->state() == "running" && incoming->view().id; }));
    tick.stop();
    const std::uint64_t now_running = incoming->host_id();
    EXPECT_GT(now_running, first);
    EXPECT_GT(swaps, 0);
    // Blocking in a host start would hold the thread for seconds; a busy
    // sanitizer build may slow a tick, never by that much.
    EXPECT_LT(widest, 1000) << ticks << " ticks";
    std::printf("restarts: %d ticks of 16 ms, the widest gap %lld ms, %d frames swapped\n", ticks, (long long)widest, swaps);
    const auto& host = *incoming->view().id;
    EXPECT_FALSE(host.empty());
    // The old hosts are gone from the core: their ids poll null.
    auto core = Core::instance();
    ASSERT_TRUE(core);
    for (std::uint64_t id = first; id < now_running; ++id) EXPECT_EQ(core->host_functions()->host_poll(id), nullptr);
    ASSERT_TRUE(wait_until([&] { return remote->view().phase == Phase::done; }));
}

TEST_F(CoreSession, TheAppVersionFromTheProgramsOwnHandler) {
    std::optional<std::string> version;
    load_app_version(engine->messenger(), [&](std::string v) { version = std::move(v); });
    EXPECT_EQ(version, "0.2.229");
}

}  // namespace
}  // namespace bv::app::core
