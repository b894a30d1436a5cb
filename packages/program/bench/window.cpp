// The program's window under Xvfb, on llvmpipe's OpenGL and on the software
// scene graph:
//  1. start to the first frame: from spawning the program with the test
//     application to its first frame on the screen (the window's centre in
//     the application's colour), 10 starts each;
//  2. a 60 fps stream through the real core: a whole host in a namespace
//     paints a frame number in 16 black or white blocks 60 times a second
//     (with a moving rectangle), the program shows the session's Screen, and
//     this process reads the numbers back from the program's window. It
//     reports how many of each 60 published frames were shown, and the CPU
//     of the program's own threads (all but "bv-video" and "belvantor-core",
//     which are the core's) as a share of one core;
//  3. from the frame callback to the swap that shows the frame: the test
//     core publishes 1920 x 1080 frames at 60 fps, each carrying its number,
//     and the test application times each swap that shows a newer one.
//
//   bench_program_window [stream seconds, default 30]

#include "support/host_peers.hpp"
#include "support/program_run.hpp"
#include "support/x_server.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bv::program::testing;
using bv::media::testing::Painter;
using bv::media::testing::XServer;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string text;
    std::getline(in, text);
    return text;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU seconds of a process's threads, by whether they are the core's.
struct ThreadTimes {
    double own = 0, core = 0;
};
ThreadTimes thread_times(pid_t pid) {
    ThreadTimes t;
    const double tick = double(sysconf(_SC_CLK_TCK));
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        // Fields 3 to 13, then utime and stime.
        for (int i = 3; i <= 13; ++i) rest >> field;
        double user = 0, system = 0;
        rest >> user >> system;
        (name == "bv-video" || name == "belvantor-core" ? t.core : t.own) += (user + system) / tick;
    }
    return t;
}

constexpr std::uint32_t app_blue = 0x204080;

void start_times(XServer& x, const char* backend, const std::map<std::string, std::string>& env) {
    std::vector<double> times;
    for (int run = 0; run < 10; ++run) {
        ProgramFolder folder;
        RunOptions options;
        options.display = x.display();
        options.environment = env;
        XClient client(x.display());
        const auto started = Clock::now();
        ProgramRun program(folder, options);
        std::uint32_t window = 0;
        Geometry g;
        for (const auto until = started + std::chrono::seconds(30); Clock::now() < until;) {
            if (!window && (window = client.program_window())) g = client.geometry(window);
            if (window && near(client.shot({g.x + g.width / 2, g.y + g.height / 2, 1, 1}).at(0, 0), app_blue)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        times.push_back(ms(Clock::now() - started));
        program.send({"quit"});
        program.wait();
    }
    std::sort(times.begin(), times.end());
    std::printf("start to first frame, %s: median %.0f ms (min %.0f, max %.0f) over %zu starts\n", backend,
                (times[4] + times[5]) / 2, times.front(), times.back(), times.size());
}

// The frame number's blocks: 16 of 64 x 64 at the top left, bit 15 first.
constexpr int block = 64, bits = 16;
void paint_number(Painter& painter, std::uint32_t n) {
    painter.fill(0, 0, block * bits, block, 0x000000);
    for (int i = 0; i < bits; ++i)
        if (n >> (bits - 1 - i) & 1) painter.fill(i * block, 0, block, block, 0xffffff);
}

// The number that a row of the window across the blocks shows; nothing while
// a block is between black and white.
std::optional<std::uint32_t> read_number(const Shot& row, double scale) {
    std::uint32_t n = 0;
    for (int i = 0; i < bits; ++i) {
        const std::uint32_t px = row.at(int((i * block + block / 2) * scale), 0);
        const int level = int((px >> 16) & 0xff) + int((px >> 8) & 0xff) + int(px & 0xff);
        if (level > 3 * 200) n |= 1u << (bits - 1 - i);
        else if (level > 3 * 55) return std::nullopt;
    }
    return n;
}

void stream(const char* backend, const std::map<std::string, std::string>& env, int seconds) {
    using bv::client::testing::HostPeer;
    auto made = bv::lan::testing::NetNamespace::create(bv::lan::testing::unique_netns_prefix() + "bench");
    if (!made) return (void)std::printf("no namespace: %s\n", made.error().c_str());
    const auto ns = std::move(*made);
    bv::client::testing::ScratchFolder folder;
    XServer host_x("1920x1080x24");
    Painter painter(host_x.display());
    painter.clear(0x406080);
    const json config{{"dir", (folder.path() / "host").string()}, {"port", 0}, {"bind", "127.0.0.1"},
                      {"password", "secret12"}, {"name", "Desk"}};
    HostPeer host(ns, config, folder.path() / "host.err", {"DISPLAY=" + host_x.display()});
    auto ready = host.event("ready");
    if (!ready) return (void)std::printf("the host did not start\n%s", host.story().c_str());

    XServer x("1920x1080x24");
    ProgramFolder program_folder;
    program_folder.add_real_core();
    RunOptions options;
    options.display = x.display();
    options.environment = env;
    options.netns = ns.name();
    ProgramRun program(program_folder, options);
    program.line("ready");
    XClient client(x.display());
    const Geometry g = client.geometry(client.wait_program_window());
    const json request{{"target", (*ready)["addresses"][0]}, {"password", "secret12"},
                       {"dir", (folder.path() / "controller").string()}};
    program.send({"start", request.dump()});
    const std::string id = program.line("session ").substr(8);
    host.allow_next();
    program.line(R"(event {"event":"video")");
    program.send({"sessionscreen", id});
    const std::string screen = program.line("screen ").substr(7);
    program.show_screen(screen, 1);

    // The host paints at 60 fps; numbers from 1, so that 0 (all black) is
    // never one of them.
    std::atomic<bool> painting{true};
    std::atomic<std::uint32_t> published{0};
    std::thread painter_thread([&] {
        auto next = Clock::now();
        for (std::uint32_t n = 1; painting; ++n) {
            paint_number(painter, n);
            painter.step(int(n % 60));
            published = n;
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    });
    // A few seconds to settle, then the measured stretch.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::uint32_t first = published.load() + 1;
    const auto cpu_before = thread_times(program.pid());
    const auto wall_before = Clock::now();
    std::set<std::uint32_t> shown;
    const double scale = double(g.width) / 1920;
    const int row_y = int(block / 2 * scale);
    for (const auto until = wall_before + std::chrono::seconds(seconds); Clock::now() < until;) {
        if (auto n = read_number(client.shot({g.x, g.y + row_y, g.width, 1}), scale)) shown.insert(*n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::uint32_t last = published.load();
    const auto cpu_after = thread_times(program.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    painting = false;
    painter_thread.join();
    // Frames published in the stretch (the last few may still be on their way).
    std::size_t seen = 0;
    for (auto n : shown) seen += n >= first && n + 6 <= last;
    const double total = double(last - first - 5);
    std::printf("stream 60 fps, %s: %zu of %.0f frames shown (%.2f of each 60); the program's own threads %.0f %% "
                "of a core, the core's threads %.0f %%; %.0f s\n",
                backend, seen, total, 60 * double(seen) / total, 100 * (cpu_after.own - cpu_before.own) / wall,
                100 * (cpu_after.core - cpu_before.core) / wall, wall);
    program.send({"end", id});
    program.line(R"(event {"event":"ended")");
    program.send({"free", id});
    program.send({"quit"});
    program.wait();
    (void)host.stop();
}

void callback_to_swap(XServer& x, const char* backend, const std::map<std::string, std::string>& env, int seconds) {
    ProgramFolder folder(true, true);
    RunOptions options;
    options.display = x.display();
    options.environment = env;
    ProgramRun program(folder, options);
    program.line("ready");
    program.send({"screen"});
    const std::string address = program.line("screen ").substr(7);
    program.show_screen(address, 1);
    program.send({"stream", address, "1920", "1080", "60"});
    program.line("streaming");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    program.send({"latency"});  // the settling frames are dropped
    program.line("latency ");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    program.send({"latency"});
    std::istringstream line(program.line("latency ").substr(8));
    std::size_t n = 0;
    double p50 = 0, p99 = 0;
    line >> n >> p50 >> p99;
    std::printf("frame callback to swap, %s: p50 %.2f ms, p99 %.2f ms over %zu shown frames (%.1f per s)\n", backend,
                p50, p99, n, double(n) / seconds);
    program.send({"stop"});
    program.line("stopped");
    program.send({"quit"});
    program.wait();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::printf("load average before: %s\n", load_average().c_str());
    XServer x("1920x1080x24");
    const std::map<std::string, std::string> opengl, software{{"QT_QUICK_BACKEND", "software"}};
    start_times(x, "OpenGL (llvmpipe)", opengl);
    start_times(x, "software", software);
    callback_to_swap(x, "OpenGL (llvmpipe)", opengl, seconds);
    callback_to_swap(x, "software", software, seconds);
    stream("OpenGL (llvmpipe)", opengl, seconds);
    stream("software", software, seconds);
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
