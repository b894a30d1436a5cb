// The application of the program's tests (data/app.so): prints its
// arguments and the program's version, shows one ExternalTexture over a
// blue background, and obeys tab-separated command lines on its standard
// input, answering each on standard output:
//   call CHANNEL METHOD KIND [VALUE]   KIND: none, i32, i64, str, null
//   show ID                            draws the texture ID
//   core [PATH]                        loads the core (by path, else by name)
//   screen                             a new Screen of the test core
//   publish ADDR W H RRGGBB X Y        one picture, marker square at X, Y
//   stream ADDR W H FPS | stop         pictures from a "bv-video" thread
//   count NAME                         a counter of the loaded core
//   ref ADDR | release ADDR            takes one more reference, gives one back
//   start REQUEST                      bv_session_start; its events are polled
//                                      and printed as "event JSON"
//   sessionscreen ID | end ID | free ID  bv_session_screen, _end, _free
//   latency                            from each streamed frame's publish to the
//                                      swap that showed it (test core only):
//                                      "latency N P50 P99" in ms, then restarts
//   quit

#include <QGuiApplication>
#include <QQuickWindow>
#include <QQuickItem>
#include <QSocketNotifier>
#include <QTimer>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bv/program/engine.hpp"

namespace {

using namespace bv::program;

const char* const scene = R"(
import QtQuick
import Belvantor.Engine
Rectangle {
    color: "#204080"
    ExternalTexture { objectName: "screen"; anchors.fill: parent }
}
)";

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\t')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

void say(const std::string& s) {
    std::fprintf(stdout, "%s\n", s.c_str());
    std::fflush(stdout);
}

std::string describe_reply(const Reply& r) {
    if (const Value* v = std::get_if<Value>(&r)) return "ok " + describe(*v);
    if (const ReplyError* e = std::get_if<ReplyError>(&r))
        return "error " + e->code + " " + e->message + " " + describe(e->details);
    return "not-implemented";
}

class Driver {
public:
    explicit Driver(Engine& engine) : engine_(engine), input_(0, QSocketNotifier::Read) {
        QObject::connect(&input_, &QSocketNotifier::activated, [this] { read(); });
    }

private:
    void read() {
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            input_.setEnabled(false);
            return;
        }
        pending_.append(buf, std::size_t(n));
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            run(split(line));
        }
    }

    // Beside the program, by hand: under a sanitizer a plain name is not
    // searched along this library's RUNPATH.
    static void* load_core() {
        auto folder = program_folder();
        return folder ? dlopen((*folder + "/libbelvantor_client.so").c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    }

    template <typename F>
    F core_function(const char* name) {
        if (!core_) core_ = load_core();
        return core_ ? reinterpret_cast<F>(dlsym(core_, name)) : nullptr;
    }

    void run(const std::vector<std::string>& a) {
        const std::string& what = a[0];
        auto arg = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
        if (what == "call") {
            const int seq = ++calls_;
            Value v;
            const std::string kind = arg(3);
            if (kind == "i32") v = Value(std::int32_t(std::stoll(arg(4))));
            if (kind == "i64") v = Value(std::int64_t(std::stoll(arg(4))));
            if (kind == "str") v = Value(arg(4));
            MethodChannel channel(engine_.messenger(), arg(1));
            channel.invoke(arg(2), v,
                           [seq](const Reply& r) { say("reply " + std::to_string(seq) + " " + describe_reply(r)); });
            return;
        }
        if (what == "show") {
            if (auto* t = root_ ? root_->findChild<QObject*>("screen") : nullptr)
                t->setProperty("textureId", QVariant::fromValue<qint64>(std::stoll(arg(1))));
            return say("shown " + arg(1));
        }
        if (what == "core") {
            core_ = a.size() > 1 ? dlopen(arg(1).c_str(), RTLD_NOW | RTLD_LOCAL) : load_core();
            return say(core_ ? "core loaded" : std::string("core missing ") + dlerror());
        }
        if (what == "screen") {
            auto make = core_function<void* (*)()>("bv_test_screen_new");
            return say("screen " + std::to_string(make ? reinterpret_cast<std::uintptr_t>(make()) : 0));
        }
        if (what == "publish") {
            auto publish = core_function<void (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                                  std::uint32_t)>("bv_test_screen_publish");
            publish(reinterpret_cast<void*>(std::stoull(arg(1))), std::stoul(arg(2)), std::stoul(arg(3)),
                    std::stoul(arg(4), nullptr, 16), std::stoul(arg(5)), std::stoul(arg(6)));
            return say("published");
        }
        if (what == "stream") {
            auto start = core_function<void (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t)>(
                "bv_test_stream_start");
            // Found here, on the UI thread, for the render thread's swaps.
            published_ = core_function<std::int64_t (*)(std::uint32_t)>("bv_test_published_ns");
            last_copied_ = core_function<std::uint32_t (*)()>("bv_test_last_copied");
            start(reinterpret_cast<void*>(std::stoull(arg(1))), std::stoul(arg(2)), std::stoul(arg(3)),
                  std::stoul(arg(4)));
            return say("streaming");
        }
        if (what == "stop") {
            core_function<void (*)()>("bv_test_stream_stop")();
            return say("stopped");
        }
        if (what == "count") {
            auto count = core_function<std::uint64_t (*)()>(("bv_test_" + arg(1)).c_str());
            return say("count " + arg(1) + " " + std::to_string(count ? count() : 0));
        }
        if (what == "ref") {
            core_function<void (*)(void*)>("bv_test_screen_ref")(reinterpret_cast<void*>(std::stoull(arg(1))));
            return say("ref");
        }
        if (what == "release") {
            core_function<void (*)(void*)>("bv_screen_release")(reinterpret_cast<void*>(std::stoull(arg(1))));
            return say("released");
        }
        if (what == "start") {
            const auto id = core_function<std::uint64_t (*)(const char*)>("bv_session_start")(arg(1).c_str());
            if (id != 0) sessions_.push_back(id);
            if (!poll_.isActive()) {
                QObject::connect(&poll_, &QTimer::timeout, [this] { poll(); });
                poll_.start(20);
            }
            return say("session " + std::to_string(id));
        }
        if (what == "sessionscreen") {
            auto screen = core_function<void* (*)(std::uint64_t)>("bv_session_screen")(std::stoull(arg(1)));
            return say("screen " + std::to_string(reinterpret_cast<std::uintptr_t>(screen)));
        }
        if (what == "end" || what == "free") {
            core_function<void (*)(std::uint64_t)>(what == "end" ? "bv_session_end" : "bv_session_free")(
                std::stoull(arg(1)));
            if (what == "free") std::erase(sessions_, std::stoull(arg(1)));
            return say(what == "end" ? "ending" : "freed");
        }
        if (what == "latency") {
            std::vector<double> taken;
            {
                std::lock_guard lock(latency_mutex_);
                taken.swap(latencies_);
            }
            std::sort(taken.begin(), taken.end());
            auto at = [&](double q) { return taken.empty() ? 0.0 : taken[std::size_t(q * double(taken.size() - 1))]; };
            char text[96];
            std::snprintf(text, sizeof text, "latency %zu %.2f %.2f", taken.size(), at(0.5), at(0.99));
            return say(text);
        }
        if (what == "quit") {
            QCoreApplication::quit();
            return;
        }
        say("unknown " + what);
    }

    void poll() {
        auto next = core_function<char* (*)(std::uint64_t)>("bv_session_poll");
        auto free_text = core_function<void (*)(char*)>("bv_string_free");
        for (auto id : sessions_) {
            while (char* text = next(id)) {
                say(std::string("event ") + text);
                free_text(text);
            }
        }
    }

public:
    // After each swap on the render thread: when it shows a newer streamed
    // frame, the time since that frame was published.
    void swapped() {
        const auto last_copied = last_copied_.load();
        const auto published = published_.load();
        if (!last_copied || !published) return;
        const auto frame = last_copied();
        if (frame == shown_frame_) return;
        shown_frame_ = frame;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const double ms = double(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - published(frame)) / 1e6;
        std::lock_guard lock(latency_mutex_);
        latencies_.push_back(ms);
    }

    QObject* root_ = nullptr;

private:
    Engine& engine_;
    QSocketNotifier input_;
    std::string pending_;
    void* core_ = nullptr;
    int calls_ = 0;
    std::vector<std::uint64_t> sessions_;
    QTimer poll_;
    std::atomic<std::uint32_t (*)()> last_copied_{nullptr};
    std::atomic<std::int64_t (*)(std::uint32_t)> published_{nullptr};
    std::uint32_t shown_frame_ = 0;  // render thread only
    std::mutex latency_mutex_;
    std::vector<double> latencies_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void bv_app_main(Engine& engine,
                                                                   const std::vector<std::string>& arguments) {
    // Mesa unloads its GL driver before the process ends, which leaves what
    // it keeps until exit without a module name for the leak checker's
    // suppressions; kept loaded here, its frames stay named.
    for (const char* mesa : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(mesa, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
    List args;
    for (const auto& s : arguments) args.emplace_back(s);
    say("args " + describe(Value(args)));
    if (std::getenv("BV_TEST_APP_NO_ROOT")) return;

    auto component = std::make_unique<QQmlComponent>(&engine.qml());
    component->setData(scene, QUrl("test_app.qml"));
    auto* driver = new Driver(engine);
    QObject::connect(component.get(), &QQmlComponent::destroyed, [driver] { delete driver; });
    QTimer::singleShot(0, [&engine, driver] {
        // The program made the root object by now: the one QQuickItem whose
        // context is the engine's.
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* q = qobject_cast<QQuickWindow*>(w))
                for (QQuickItem* child : q->contentItem()->childItems()) {
                    driver->root_ = child;
                    QObject::connect(q, &QQuickWindow::frameSwapped, q, [driver] { driver->swapped(); },
                                     Qt::DirectConnection);
                }
        MethodChannel app(engine.messenger(), "belvantor/app");
        app.invoke("version", Value(), [](const Reply& r) { say("version " + describe_reply(r)); });
        say("ready");
    });
    engine.set_root(std::move(component));
}
