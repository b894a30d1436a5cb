// The UI thread's share of time in the application's 100 ms polls of the
// core: one host in this process (hosting through the hosting state) and
// four controller sessions (through four session states) streaming a
// moving Xvfb picture from it and from three host peer processes, with
// their "video" events every 2 s. The UI thread runs nothing but the
// polls' timers, so its CPU time over the wall time is the polls' share;
// a baseline run beside it measures five idle 100 ms timers the same way.
// Runs in a network namespace of its own (root).
//
//   bench_app_core_polls [seconds per measure, default 20]

#include <bv/app/core/incoming.hpp>
#include <bv/app/core/remote.hpp>
#include <bv/app/server/server_api.hpp>
#include <bv/app/texts.hpp>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/x_server.hpp"

namespace {

using namespace bv::app;
using namespace bv::app::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template <typename Done>
bool run_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// The UI thread's CPU share while its event loop runs for `seconds`.
double share_over(int seconds) {
    const auto wall = Clock::now();
    const double cpu = thread_cpu_ms();
    QTimer end;
    end.setSingleShot(true);
    QEventLoop loop;
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    end.start(seconds * 1000);
    loop.exec();
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - wall).count();
    return (thread_cpu_ms() - cpu) / wall_ms;
}

// A host peer process: its HostConfig as the argument, prompts answered
// yes through its standard input.
struct HostPeer {
    HostPeer(const std::string& config, const std::string& display) {
        int in[2], out[2];
        // Close-on-exec, so that no other peer holds this one's pipes open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            setenv("DISPLAY", display.c_str(), 1);
            const char* program = BV_BINARY_DIR "/packages/core/client/bv_client_host_peer";
            execl(program, program, config.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = fdopen(out[0], "r");
        reader = std::thread([this] {
            char* line = nullptr;
            std::size_t size = 0;
            while (getline(&line, &size, output) > 0) {
                const std::string text(line);
                if (!text.starts_with("event ")) continue;
                auto event = Json::parse(text.substr(6), nullptr, false);
                if (event.is_object() && event.value("event", "") == "prompt") {
                    const std::string answer = "answer " + std::to_string(event["id"].get<std::uint32_t>()) + " yes\n";
                    (void)!write(input, answer.data(), answer.size());
                }
            }
            free(line);
        });
    }
    ~HostPeer() {
        close(input);  // the end of its input stops it
        reader.join();
        fclose(output);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int input = -1;
    std::FILE* output = nullptr;
    std::thread reader;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
        return std::puts("needs a network namespace of its own (root)"), 1;
    char t[] = "/tmp/bv_bench_core_polls_XXXXXX";
    const fs::path folder = mkdtemp(t);
    setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    unsetenv("BELVANTOR_TEST_MODE");
    if (!std::getenv("BV_CORE_LIB")) setenv("BV_CORE_LIB", BV_CORE_PATH, 1);
    int qt_argc = 1;
    QCoreApplication app(qt_argc, argv);
    texts().load("en", asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app"));

    bv::media::testing::XServer x;
    bv::media::testing::Painter painter(x.display());
    setenv("DISPLAY", x.display().c_str(), 1);

    // The baseline: five idle timers on the same event loop.
    double baseline = 0;
    {
        std::vector<std::unique_ptr<QTimer>> timers;
        for (int i = 0; i < 5; ++i) {
            timers.push_back(std::make_unique<QTimer>());
            timers.back()->setInterval(100);
            QObject::connect(timers.back().get(), &QTimer::timeout, [] {});
            timers.back()->start();
        }
        baseline = share_over(seconds);
    }

    Incoming incoming;
    incoming.start({.dir = (folder / "host0").string(), .server = "", .server_pin = std::nullopt, .name = "Desk",
                    .allow = true, .password = "secret12", .token = std::nullopt});
    std::vector<std::unique_ptr<HostPeer>> peers;
    for (int i = 1; i < 4; ++i) {
        const Json config{{"dir", (folder / ("host" + std::to_string(i))).string()},
                          {"server", ""},
                          {"server_pin", nullptr},
                          {"name", "Desk"},
                          {"allow", true},
                          {"password", "secret12"},
                          {"token", nullptr},
                          {"port", 47810 + 10 * i},
                          {"bind", "127.0.0.1"}};
        peers.push_back(std::make_unique<HostPeer>(config.dump(), x.display()));
    }
    if (!run_until([&] { return incoming.state() == "running"; })) return std::puts("hosting did not start"), 1;
    // The answers to this process's host's prompts.
    QObject::connect(&incoming, &Incoming::changed, [&] {
        if (incoming.view().prompt) incoming.answer(true);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every peer listening

    bv::program::BinaryMessenger messenger;  // no screen plugin: the screens go back at once
    auto api = *ServerApi::make("127.0.0.1:1", std::string(64, '0'), std::nullopt);
    std::vector<std::unique_ptr<Remote>> remotes;
    for (int i = 0; i < 4; ++i) {
        remotes.push_back(std::make_unique<Remote>(messenger));
        remotes.back()->connect("127.0.0.1:" + std::to_string(47810 + 10 * i), "secret12", *api,
                                (folder / "controller").string(), std::nullopt);
    }
    const bool streaming = run_until([&] {
        for (auto& r : remotes)
            if (!r->view().video) return false;
        return true;
    });
    if (!streaming) {
        for (auto& r : remotes)
            std::printf("%s: %s %s\n", r->target().toStdString().c_str(), r->phase_name().toStdString().c_str(),
                        r->view().message.value_or("").c_str());
        return std::puts("a session showed no video"), 1;
    }

    std::atomic<bool> painting{true};
    std::thread paint([&] {
        for (int k = 0; painting; ++k) {
            painter.step(k % 60);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    const double polls = share_over(seconds);
    painting = false;
    paint.join();
    int open = 0;
    for (auto& r : remotes) open += r->view().phase == Phase::open;
    std::printf("UI thread share over %d s: baseline (5 idle 100 ms timers) %.3f %%, "
                "host + %d streaming sessions polled %.3f %% (%.2fx the baseline; limit 1 %%)\n",
                seconds, baseline * 100, open, polls * 100, baseline > 0 ? polls / baseline : 0.0);

    for (auto& r : remotes) r->end();
    run_until([&] {
        for (auto& r : remotes)
            if (r->view().phase != Phase::done) return false;
        return true;
    });
    remotes.clear();
    incoming.stop();
    peers.clear();
    fs::remove_all(folder);
    return polls <= 0.01 ? 0 : 2;
}
