// The product controlling a whole host on loopback (1920 x 1080, the
// program on llvmpipe's OpenGL), set up as the end-to-end test does:
//  1. pointer latency: a pointer move on the program's window (an XTest
//     motion, the request xdotool sends) to the motion at the host's X
//     server, read by an X client there; p50 and p99 over the moves;
//  2. the controller's CPU under full-screen motion: the host's background
//     pans every frame at 60 fps with a marker over it, and the whole
//     program process's CPU (every thread) is read from /proc as a share of
//     one core.
// Prints the load average with the figures; run it several times.
//
//   bench_screens_remote_input [moves, default 300] [motion seconds, default 20]

#include "remote_bench.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using namespace bv::screens::testing;
using bv::screens::bench::load_average;
using bv::screens::bench::percentile;
using Clock = std::chrono::steady_clock;

// utime + stime of a process, in seconds.
double process_cpu_s(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 13) return 0;
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    const int moves = argc > 1 ? std::atoi(argv[1]) : 300;
    const int motion_s = argc > 2 ? std::atoi(argv[2]) : 20;
    constexpr std::uint32_t background = 0x306090;
    RemoteSessionRun s("opengl");
    const auto box = bv::screens::bench::open_session(s, background, 1200, 300, 96);
    if (!box) return 1;
    std::printf("load average at start: %s\n", load_average().c_str());

    // 1. Pointer moves, alternating between two places of the picture.
    xcb_connection_t* c = xcb_connect(s.x.display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<double> latencies;
    int missed = 0;
    for (int i = 0; i < moves + 10; ++i) {
        const int px = box->x + box->width * (i % 2 ? 3 : 1) / 4, py = box->y + box->height / 2 + (i % 7);
        const int hx = (px - box->x) * 1920 / box->width, hy = (py - box->y) * 1080 / box->height;
        const auto sent = Clock::now();
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, std::int16_t(s.g.x + px),
                            std::int16_t(s.g.y + py), 0);
        xcb_flush(c);
        const auto seen = s.watch->next(
            [&](const Seen& e) {
                return e.type == XCB_MOTION_NOTIFY && std::abs(e.x - hx) <= 3 && std::abs(e.y - hy) <= 3;
            },
            std::chrono::seconds(2));
        const auto at = Clock::now();
        if (!seen) ++missed;
        else if (i >= 10) latencies.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 37) % 40));
    }
    xcb_disconnect(c);
    std::printf("pointer move to the host's X server: %zu moves, %d missed, p50 %.2f ms, p99 %.2f ms\n",
                latencies.size(), missed, percentile(latencies, 0.5), percentile(latencies, 0.99));

    // 2. Full-screen motion at 60 fps; the program's CPU meanwhile.
    const pid_t pid = s.run->pid();
    const double cpu0 = process_cpu_s(pid);
    const auto t0 = Clock::now();
    auto next = t0;
    for (int k = 0; Clock::now() - t0 < std::chrono::seconds(motion_s); ++k) {
        s.painter->pan(k, 1920, 1080, 200 + (k * 7) % 1500, 200 + (k * 3) % 700, 64);
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = process_cpu_s(pid) - cpu0;
    std::printf("controller process under full-screen motion: %.2f cores (%.1f CPU s in %.1f s)\n", cpu / wall, cpu,
                wall);
    std::printf("load average at end: %s\n", load_average().c_str());
    std::printf("summary pointer_p50_ms=%.2f pointer_p99_ms=%.2f motion_cores=%.2f\n", percentile(latencies, 0.5),
                percentile(latencies, 0.99), cpu / wall);

    s.client->close(s.window);
    s.run->wait();
    (void)s.host->stop();
    return 0;
}
