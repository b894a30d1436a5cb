#pragma once
// The product controlling a whole host, set up as a person would: a network
// namespace with an organisation server of its own (the test registration
// server), a host with its own 1920 x 1080 Xvfb, and the real program with
// the real application and core under another Xvfb in test mode, where
// xdotool types the address and the password into the page's fields. What
// the host's X server receives is read by an X client on the host's screen.
// For the end-to-end test and the remote benchmarks.

#include "support/host_peers.hpp"
#include "support/program_run.hpp"
#include "support/test_server_process.hpp"
#include "support/x_input.hpp"
#include "support/x_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bv::screens::testing {

using bv::program::testing::Geometry;
using bv::program::testing::near;
using bv::program::testing::Shot;
using media::testing::Seen;
using namespace std::chrono_literals;

// The host's X server's input events in order, each taken once.
class HostInput {
public:
    explicit HostInput(const std::string& display) : recorder_(display) {}
    // The next event that `match` accepts, within `limit`; the events before
    // it are passed over.
    template <typename Match>
    std::optional<Seen> next(Match match, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto seen = recorder_.wait(taken_ + 1, 1s);
            while (taken_ < seen.size()) {
                const Seen e = seen[taken_++];
                if (match(e)) return e;
            }
        }
        return std::nullopt;
    }
    // The events not taken yet, after a short quiet wait.
    std::vector<Seen> rest() {
        const auto seen = recorder_.wait(std::size_t(-1), 1s);
        std::vector<Seen> out(seen.begin() + std::ptrdiff_t(taken_), seen.end());
        taken_ = seen.size();
        return out;
    }

private:
    media::testing::InputRecorder recorder_;
    std::size_t taken_ = 0;
};

// xdotool against an X server; true when it ran cleanly.
inline bool xdotool(const std::string& display, const std::string& args) {
    const std::string command = "DISPLAY=" + display + " xdotool " + args;
    return std::system(command.c_str()) == 0;
}

// The window area that shows the host's screen: the bounding box of the
// pixels of the host's background colour, when at least `tenths` tenths of
// it are that colour (the picture fills it); none otherwise.
inline std::optional<Geometry> picture_box(const Shot& shot, std::uint32_t background, int tenths = 9) {
    // Rows and columns with a run of the colour count; a stray pixel of a
    // like colour elsewhere (the brand mark's gradient) does not.
    constexpr int least = 16;
    std::vector<int> rows(std::size_t(shot.height), 0), cols(std::size_t(shot.width), 0);
    long count = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (near(shot.at(x, y), background, 10)) {
                ++rows[std::size_t(y)], ++cols[std::size_t(x)];
                ++count;
            }
    int x0 = shot.width, y0 = shot.height, x1 = -1, y1 = -1;
    for (int y = 0; y < shot.height; ++y)
        if (rows[std::size_t(y)] >= least) y0 = std::min(y0, y), y1 = std::max(y1, y);
    for (int x = 0; x < shot.width; ++x)
        if (cols[std::size_t(x)] >= least) x0 = std::min(x0, x), x1 = std::max(x1, x);
    if (x1 < 0 || y1 < 0) return std::nullopt;
    const Geometry box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    if (count < long(box.width) * box.height * tenths / 10) return std::nullopt;
    return box;
}

// A network namespace of the test's own with the test registration server
// in it, for the tests that run whole instances.
struct ServerInNamespace {
    ServerInNamespace() = default;
    ServerInNamespace(const ServerInNamespace&) = delete;
    ServerInNamespace& operator=(const ServerInNamespace&) = delete;
    ~ServerInNamespace() {
        if (inside) (*inside)->run([&] { server.reset(); });
    }
    // The namespace (its name made from `name`) and the server: "" or what
    // failed.
    std::string start_server(const std::string& name) {
        auto made = lan::testing::NetNamespace::create(lan::testing::unique_netns_prefix() + name);
        if (!made) return made.error();
        ns.emplace(std::move(*made));
        auto entered = lan::testing::NamespaceThread::enter(*ns);
        if (!entered) return entered.error();
        inside.emplace(std::move(*entered));
        // Forked from inside, the server's process is in the namespace.
        (*inside)->run([&] { server = std::make_unique<reg::testing::TestServer>(); });
        return {};
    }

    std::optional<lan::testing::NetNamespace> ns;
    std::optional<std::unique_ptr<lan::testing::NamespaceThread>> inside;
    std::unique_ptr<reg::testing::TestServer> server;
};

struct RemoteSessionRun : ServerInNamespace {
    static constexpr const char* password = "secret12";

    // `graph`: "opengl" or "software", the program's scene graph.
    explicit RemoteSessionRun(std::string graph_) : graph(std::move(graph_)) {}
    ~RemoteSessionRun() {
        run.reset();
        host.reset();
    }

    // The namespace, the server, the host (first, so that it holds the
    // default port on 127.0.0.1; the program's own hosting takes the next
    // one) and the program with its window: "" or what failed.
    std::string start(std::uint32_t background) {
        if (auto failed = start_server("remote"); !failed.empty()) return failed;

        painter.emplace(host_x.display());
        painter->clear(background);
        watch.emplace(host_x.display());
        const nlohmann::json config{{"dir", (folder.path() / "host").string()}, {"bind", "127.0.0.1"},
                                    {"password", password}, {"name", "Desk"}};
        host.emplace(*ns, config, folder.path() / "host.err", std::vector<std::string>{"DISPLAY=" + host_x.display()});
        if (!host->event("ready")) return "the host did not start:\n" + host->story();

        // Test mode: the settings in a folder of this run, on the
        // organisation server, no update check.
        const auto tmp = folder.path() / "tmp";
        std::filesystem::create_directories(tmp / "belvantor-test");
        std::ofstream(tmp / "belvantor-test" / "app.json")
            << nlohmann::json{{"server", server->address()}, {"pin", server->pin}, {"check_updates", false}}.dump();
        std::filesystem::create_directories(program.path() + "/data");
        std::filesystem::copy_file(BV_PROGRAM_DIR "/data/app.so", program.path() + "/data/app.so");
        program.add_real_core();
        program::testing::RunOptions options;
        options.display = x.display();
        options.netns = ns->name();
        options.environment = {{"BELVANTOR_TEST_MODE", "1"}, {"TMPDIR", tmp.string()}};
        if (graph == "software") {
            options.environment["QT_QUICK_BACKEND"] = "software";
            // The software adaptation's own textures of stock icons, kept at exit.
            if (std::getenv("LSAN_OPTIONS"))
                options.environment["LSAN_OPTIONS"] = "suppressions=" BV_SOURCE_DIR "/cmake/lsan-software.supp";
        } else {
            // Mesa unloads its GL driver before the process ends, and what it
            // keeps until then can no longer be told from ours: the program's
            // leaks are checked in the software run.
            const char* asan = std::getenv("ASAN_OPTIONS");
            options.environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
        }
        run.emplace(program, options);
        client.emplace(x.display());
        window = client->wait_program_window();
        if (!window) return "no window:\n" + run->errors();
        g = client->geometry(window);
        std::this_thread::sleep_for(1s);  // the first frames of the page
        return {};
    }

    // The address and the password typed into the fields, Enter in each,
    // and the host's prompt allowed: "" or what failed.
    std::string connect() {
        if (!xdotool(x.display(), "windowfocus --sync " + std::to_string(window))) return "windowfocus";
        // A click on the page's margin makes the window the active one, as a
        // person's first click does; the partner field keeps the keys.
        if (!xdotool(x.display(), "mousemove --sync " + std::to_string(g.x + 4) + " " + std::to_string(g.y + 4) +
                                      " click 1 type --delay 30 127.0.0.1"))
            return "typing the address";
        if (!xdotool(x.display(), "key Return type --delay 30 " + std::string(password)) ||
            !xdotool(x.display(), "key Return"))
            return "typing the password";
        auto prompt = host->event("prompt");
        if (!prompt) return "no prompt:\n" + host->story();
        host->send("answer " + std::to_string((*prompt)["id"].get<std::uint32_t>()) + " yes");
        if (!host->event("session")) return "no session:\n" + host->story();
        return {};
    }

    // Waits up to 60 s for the picture with the host's `rgb` at the mapped
    // centre of the square (x, y, side) of the host's screen; the last shot
    // and the picture's box.
    std::pair<Shot, std::optional<Geometry>> wait_picture(std::uint32_t background, int x0, int y0, int side,
                                                          std::uint32_t rgb) {
        Shot shot;
        std::optional<Geometry> box;
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            shot = client->shot(g);
            box = picture_box(shot, background);
            if (box && box->width > g.width / 2 && near(shot.at(centre_x(*box, x0 + side / 2.0), centre_y(*box, y0 + side / 2.0)), rgb, 24))
                break;
            std::this_thread::sleep_for(100ms);
        }
        return {shot, box};
    }
    // A host pixel's place in the window.
    static int centre_x(const Geometry& box, double hx) { return box.x + int(hx * box.width / 1920); }
    static int centre_y(const Geometry& box, double hy) { return box.y + int(hy * box.height / 1080); }

    std::string graph;
    client::testing::ScratchFolder folder;
    media::testing::XServer host_x{"1920x1080x24"};
    std::optional<media::testing::Painter> painter;
    std::optional<HostInput> watch;
    std::optional<client::testing::HostPeer> host;
    media::testing::XServer x{"1280x800x24"};
    program::testing::ProgramFolder program{false};
    std::optional<program::testing::ProgramRun> run;
    std::optional<program::testing::XClient> client;
    std::uint32_t window = 0;
    Geometry g;
};

}  // namespace bv::screens::testing
