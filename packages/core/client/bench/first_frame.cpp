// Time to the first picture: a whole host (the host peer program, from its
// HostConfig) shows a private Xvfb; a controller process (the controller
// peer program) connects to it by address on loopback, the prompt is
// answered at once, and the controller reports the time from its connect
// call to the first decoded frame in its Screen. One controller process per
// run, QUIC; the host stays.
//
//   bench_client_first_frame [runs, default 20]
//
// A password login runs two key stretchings at once on the controller
// (about one stretching of time); each run is followed by the same two
// stretchings timed in this process, and "without" is a run's time less
// that. The machine's load average is read before and after.

#include <bv/crypto/opaque.hpp>

#include "peer_process.hpp"
#include "support/x_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::client::bench::Child;
using bv::client::bench::field;
using Clock = std::chrono::steady_clock;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string text;
    std::getline(in, text);
    return text;
}

// Two stretchings at once, as the controller's login runs them.
double stretching_ms() {
    const bv::crypto::opaque::Secret64 input{};
    const auto start = Clock::now();
    std::thread other([&] { (void)bv::crypto::opaque_stretch(input); });
    (void)bv::crypto::opaque_stretch(input);
    other.join();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const auto here = std::filesystem::canonical("/proc/self/exe").parent_path();
    const auto folder = std::filesystem::temp_directory_path() / ("bv-first-frame-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::printf("load before: %s\n", load_average().c_str());

    bv::media::testing::XServer x;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    const std::string config = R"({"dir":")" + (folder / "host").string() +
                               R"(","port":0,"bind":"127.0.0.1","password":"bench-pw"})";
    Child host({(here / "bv_client_host_peer").string(), config});
    auto ready = host.until("\"ready\"");
    if (!ready) {
        std::fprintf(stderr, "the host did not start\n");
        return 1;
    }
    const auto at = ready->find("127.0.0.1:");
    const auto address = ready->substr(at, ready->find('"', at) - at);

    std::vector<double> with, stretch, without;
    for (int run = 0; run < runs; ++run) {
        Child controller({(here / "bv_client_controller_peer").string(), (folder / "controller").string(), address,
                          "bench-pw", "quic"});
        auto prompt = host.until("\"prompt\"");
        if (!prompt) break;
        host.send("answer " + field(*prompt, "\"id\":") + " yes");
        auto frame = controller.until("frame ");
        if (!frame) {
            std::fprintf(stderr, "run %d: no frame\n", run);
            break;
        }
        const double ms = std::atof(field(*frame, "ms=").c_str());
        controller.send("end");
        controller.until("ended ");
        controller.close_input();
        controller.wait();
        host.until("\"state\":\"ended\"");
        const double s = stretching_ms();
        with.push_back(ms);
        stretch.push_back(s);
        without.push_back(ms - s);
        std::printf("run %2d: first frame %.1f ms, two stretchings %.1f ms\n", run, ms, s);
    }
    host.send("stop");
    host.until("left ");
    std::printf("load after: %s\n", load_average().c_str());
    if (with.empty()) return 1;
    std::printf("first frame by address (QUIC, loopback), %zu runs: median %.1f ms (min %.1f, max %.1f)\n",
                with.size(), median(with), *std::min_element(with.begin(), with.end()),
                *std::max_element(with.begin(), with.end()));
    std::printf("one login's stretching (two at once): median %.1f ms\n", median(stretch));
    std::printf("first frame without the stretching: median %.1f ms (bar 300 ms)\n", median(without));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
