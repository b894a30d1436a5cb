// bench_screens_startup [starts]: the whole product's start, from spawning
// the program (with the real application and core, in the test mode, on an
// organisation server that nobody serves, in a network namespace of its
// own) to its first frame on an Xvfb (llvmpipe), median over the starts
// (default 10, after one start that makes the settings, keys and caches).
// The parts come from the program's start-up marks (BELVANTOR_START_MARKS):
// the process up to main, loading data/app.so, the toolkit's application
// and our engine, the texts and `AppState.load`, the program's version, the
// QML (compiling the root component, then making its objects) and the
// window to its first swapped frame. "Seen" is when an X client first reads the settled frame's pixels
// in the window, as a person would see it.

#include "support/netns.hpp"
#include "support/program_run.hpp"
#include "support/x_server.hpp"

#include <nlohmann/json.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace bv::program::testing;
using namespace std::chrono_literals;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string text;
    std::getline(in, text);
    return text;
}

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The marks of one start, in ms of CLOCK_MONOTONIC.
std::map<std::string, double> read_marks(const fs::path& file) {
    std::map<std::string, double> marks;
    std::ifstream in(file);
    std::string name;
    long long ns = 0;
    while (in >> name >> ns) marks.emplace(name, double(ns) / 1e6);
    return marks;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Points of the window whose colour the settled frame fixes: the top bar's
// and the page's background at its left margin.
std::vector<std::pair<int, int>> probe_points(const Geometry& g) {
    return {{g.width / 2, 3}, {3, g.height / 2}, {g.width - 4, g.height / 2}};
}

struct Start {
    std::map<std::string, double> marks;
    double spawned = 0, seen = -1;  // ms; seen < 0: never
    std::optional<Shot> settled;
};

// One start: spawn, wait for the window and the frame, kill.
Start start_once(const ProgramFolder& folder, const fs::path& tmp, const std::string& display,
                 bv::lan::testing::NamespaceThread& inside, const fs::path& marks,
                 const std::vector<std::uint32_t>* expected, bool settle) {
    fs::remove(marks);
    RunOptions options;
    options.display = display;
    options.environment = {{"BELVANTOR_TEST_MODE", "1"}, {"TMPDIR", tmp.string()},
                           {"BELVANTOR_START_MARKS", marks.string()}};
    XClient client(display);
    Start s;
    std::optional<ProgramRun> run;
    inside.run([&] {
        s.spawned = now_ms();
        run.emplace(folder, options);
    });
    std::uint32_t window = 0;
    Geometry g;
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (!window && (window = client.program_window())) g = client.geometry(window);
        if (window && expected) {
            const auto points = probe_points(g);
            bool all = true;
            for (std::size_t i = 0; i < points.size() && all; ++i)
                all = near(client.shot({g.x + points[i].first, g.y + points[i].second, 1, 1}).at(0, 0),
                           (*expected)[i], 4);
            if (all) {
                s.seen = now_ms() - s.spawned;
                break;
            }
        }
        if (window && !expected) break;
        std::this_thread::sleep_for(200us);
    }
    if (settle && window) {
        std::this_thread::sleep_for(3s);
        s.settled = client.shot(g);
    }
    // Its marks are written by then; the window's teardown is no part of it.
    std::this_thread::sleep_for(300ms);
    run.reset();
    s.marks = read_marks(marks);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::printf("load average before: %s\n", load_average().c_str());
    auto made = bv::lan::testing::NetNamespace::create(bv::lan::testing::unique_netns_prefix() + "start");
    if (!made) return std::printf("no namespace: %s\n", made.error().c_str()), 1;
    const auto ns = std::move(*made);
    auto entered = bv::lan::testing::NamespaceThread::enter(ns);
    if (!entered) return std::printf("no namespace thread: %s\n", entered.error().c_str()), 1;
    auto& inside = **entered;

    bv::media::testing::XServer x("1280x800x24");
    ProgramFolder folder(false);
    fs::create_directories(folder.path() + "/data");
    fs::copy_file(BV_PROGRAM_DIR "/data/app.so", folder.path() + "/data/app.so");
    folder.add_real_core();
    // One user's settings for every start, as on a computer that ran it before.
    const fs::path tmp = fs::path(folder.path()) / "tmp";
    fs::create_directories(tmp / "belvantor-test");
    std::ofstream(tmp / "belvantor-test" / "app.json")
        << nlohmann::json{{"server", "127.0.0.1:9"}, {"pin", std::string(64, 'a')}, {"check_updates", false},
                          {"language", "en"}, {"theme", "dark"}}
               .dump();
    const fs::path marks = fs::path(folder.path()) / "marks.txt";

    // The first start makes the keys and the settled frame's colours.
    const Start first = start_once(folder, tmp, x.display(), inside, marks, nullptr, true);
    if (!first.settled || first.settled->width == 0) return std::printf("the program showed no window\n"), 1;
    std::vector<std::uint32_t> expected;
    const Geometry g{0, 0, first.settled->width, first.settled->height};
    for (auto [px, py] : probe_points(g)) expected.push_back(first.settled->at(px, py));
    first.settled->save((fs::path(folder.path()) / "settled.png").string());
    if (const char* keep = std::getenv("BV_BENCH_SHOT")) fs::copy_file(fs::path(folder.path()) / "settled.png", keep,
                                                                      fs::copy_options::overwrite_existing);

    std::map<std::string, std::vector<double>> parts;
    auto span = [](const Start& s, const char* from, const char* to) -> std::optional<double> {
        const auto a = s.marks.find(from), b = s.marks.find(to);
        if (b == s.marks.end()) return std::nullopt;
        if (std::string(from) == "spawn") return b->second - s.spawned;
        if (a == s.marks.end()) return std::nullopt;
        return b->second - a->second;
    };
    static const std::vector<std::tuple<const char*, const char*, const char*>> rows = {
        {"process start to main", "spawn", "main"},
        {"loading data/app.so", "main", "app_loaded"},
        {"the toolkit and the engine", "app_loaded", "entry"},
        {"texts and AppState.load", "entry", "state_loaded"},
        {"  of which AppState.load", "state_load", "state_loaded"},
        {"the program's version", "state_loaded", "version"},
        {"QML load: compiling the root", "version", "qml_loaded"},
        {"QML load: making its objects", "entry_done", "root_created"},
        {"window to its first frame", "root_created", "first_frame"},
        {"start to first frame", "spawn", "first_frame"},
    };
    int missing = 0;
    for (int i = 0; i < starts; ++i) {
        const Start s = start_once(folder, tmp, x.display(), inside, marks, &expected, false);
        for (const auto& [name, from, to] : rows)
            if (auto v = span(s, from, to)) parts[name].push_back(*v);
        if (s.seen >= 0) parts["start to the frame seen"].push_back(s.seen);
        else ++missing;
    }
    std::printf("whole product, release, Xvfb 1280x800, OpenGL (llvmpipe), medians of %d starts:\n", starts);
    for (const auto& [name, from, to] : rows)
        std::printf("  %-32s %7.1f ms\n", name, median(parts[name]));
    const auto& seen = parts["start to the frame seen"];
    std::printf("  %-32s %7.1f ms (min %.1f, max %.1f)%s\n", "start to the frame seen", median(seen),
                seen.empty() ? 0 : *std::min_element(seen.begin(), seen.end()),
                seen.empty() ? 0 : *std::max_element(seen.begin(), seen.end()),
                missing ? (" " + std::to_string(missing) + " starts never seen").c_str() : "");
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
