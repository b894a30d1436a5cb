#pragma once
// Two whole instances of the product, A and B, as two people run them: each
// the real program with the real application and core, its own folders
// (test mode in a temporary folder of its own), its own Xvfb that it shows
// its window on and shares when hosting, and both on the test registration
// server as their organisation server, inside one network namespace that
// the test made. What each host does is read from the files its core
// writes ("host.log", "connections.log"); what each shows, from the pixels
// of its window.

#include "remote_session_run.hpp"

#include <bv/app/state/protection_key.hpp>
#include <bv/app/state/sealed.hpp>
#include <bv/base/bytes.hpp>
#include <bv/client/identity_file.hpp>
#include <bv/crypto/identity.hpp>

#include <xcb/xcb.h>

#include <cstring>
#include <functional>
#include <sstream>

namespace bv::screens::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The host events that a core wrote into its "host.log", each taken once.
class HostLog {
public:
    explicit HostLog(fs::path file) : file_(std::move(file)) {}
    // The next event that `match` accepts, within `limit`; the events before
    // it are passed over.
    std::optional<Json> next(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto events = all();
            while (taken_ < events.size())
                if (const Json& e = events[taken_++]; match(e)) return e;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::optional<Json> next(const std::string& name, std::chrono::seconds limit = 60s) {
        return next([&](const Json& e) { return e.value("event", "") == name; }, limit);
    }
    // The whole file, for failure messages.
    std::string text() const {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::vector<Json> all() const {
        std::vector<Json> out;
        std::istringstream lines(text());
        constexpr std::string_view mark = " event     {";
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(mark);
            if (at == std::string::npos) continue;
            auto e = Json::parse(line.substr(at + mark.size() - 1), nullptr, false);
            if (!e.is_discarded()) out.push_back(std::move(e));
        }
        return out;
    }
    fs::path file_;
    std::size_t taken_ = 0;
};

// The bounding box of the pixels within `tolerance` of `rgb` inside `area`
// of the shot, counting only rows with at least `least_in_row` of them and
// columns with at least `least_in_column`; none when there are none.
inline std::optional<Geometry> colour_box(const Shot& shot, std::uint32_t rgb, Geometry area, int least_in_row = 8,
                                          int least_in_column = 8, int tolerance = 6) {
    std::vector<int> rows(std::size_t(shot.height), 0), cols(std::size_t(shot.width), 0);
    for (int y = area.y; y < area.y + area.height && y < shot.height; ++y)
        for (int x = area.x; x < area.x + area.width && x < shot.width; ++x)
            if (near(shot.at(x, y), rgb, tolerance)) ++rows[std::size_t(y)], ++cols[std::size_t(x)];
    int x0 = shot.width, y0 = shot.height, x1 = -1, y1 = -1;
    for (int y = 0; y < shot.height; ++y)
        if (rows[std::size_t(y)] >= least_in_row) y0 = std::min(y0, y), y1 = std::max(y1, y);
    for (int x = 0; x < shot.width; ++x)
        if (cols[std::size_t(x)] >= least_in_column) x0 = std::min(x0, x), x1 = std::max(x1, x);
    if (x1 < 0 || y1 < 0) return std::nullopt;
    return Geometry{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// One instance of the product: its folders, its X server, its program.
struct Instance {
    explicit Instance(std::string label_, const char* screen) : label(std::move(label_)), x(screen) {}

    // The test mode's folder: "app.json", "settings.key", "core", "core/host".
    fs::path root() const { return folder.path() / "belvantor-test"; }
    fs::path core_dir() const { return root() / "core"; }
    fs::path host_dir() const { return core_dir() / "host"; }

    // Writes `settings` as its "app.json" (with `password`, when given, as
    // its fixed password, sealed as the application seals it).
    std::string write_settings(Json settings, const std::optional<std::string>& password = {}) {
        fs::create_directories(root());
        if (password) {
            auto key = app::key_file_key(root() / "settings.key");
            if (!key) return label + ": no settings key";
            settings["fixed_password"] = app::seal(*key, "fixed_password", *password);
        }
        std::ofstream(root() / "app.json") << settings.dump();
        return {};
    }

    // Writes the settings and starts the program in the namespace: "" or
    // what failed.
    std::string start(const std::string& netns, Json settings, const std::optional<std::string>& password = {}) {
        if (auto failed = write_settings(std::move(settings), password); !failed.empty()) return failed;
        if (!fs::exists(program.path() + "/data/app.so")) {
            fs::create_directories(program.path() + "/data");
            fs::copy_file(BV_PROGRAM_DIR "/data/app.so", program.path() + "/data/app.so");
            program.add_real_core();
        }
        program::testing::RunOptions options;
        options.display = x.display();
        options.netns = netns;
        // The settings key in the test folder's key file, not a desktop's
        // secret store.
        options.environment = {{"BELVANTOR_TEST_MODE", "1"}, {"TMPDIR", folder.path().string()},
                               {"DBUS_SESSION_BUS_ADDRESS", ""}};
        // Mesa unloads its GL driver before the process ends, and what it
        // keeps until then can no longer be told from ours (the program's
        // leaks are checked by the software run of the remote session test).
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
        run.reset();
        run.emplace(program, options);
        if (!client) client.emplace(x.display());
        window = client->wait_program_window();
        if (!window) return label + ": no window:\n" + run->errors();
        g = client->geometry(window);
        return {};
    }

    // Closes the window as a person does: the program's exit code.
    int stop() {
        client->close(window);
        const int code = run->wait();
        // Until the window is gone, it would be found again.
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             client->program_window() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(50ms);
        return code;
    }

    // The window's pixels. On Xvfb with Mesa's software GL a frame reaches
    // the X server only with the program's next drawing: the window is
    // told twice that it was uncovered (as an X server does), so that the
    // frame of what it shows now is drawn and delivered.
    Shot shot() {
        for (int i = 0; i < 2; ++i) {
            expose();
            std::this_thread::sleep_for(150ms);
        }
        return client->shot(g);
    }
    void expose() {
        if (!x_) x_ = xcb_connect(x.display().c_str(), nullptr);
        xcb_expose_event_t e{};
        e.response_type = XCB_EXPOSE;
        e.window = window;
        e.width = std::uint16_t(g.width);
        e.height = std::uint16_t(g.height);
        char event[32] = {};
        std::memcpy(event, &e, sizeof e);
        xcb_send_event(x_, 0, window, XCB_EVENT_MASK_EXPOSURE, event);
        xcb_flush(x_);
    }
    ~Instance() {
        if (x_) xcb_disconnect(x_);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // xdotool on this instance's X server, at a place of its window.
    bool click(int wx, int wy) {
        return xdotool(x.display(), "mousemove --sync " + std::to_string(g.x + wx) + " " + std::to_string(g.y + wy) +
                                        " click 1");
    }
    bool keys(const std::string& args) { return xdotool(x.display(), args); }

    // The controller's identity key in its core folder, as hex.
    std::string identity_hex() const {
        auto loaded = client::load_identity(core_dir());
        if (!loaded) return {};
        const auto& key = crypto::identity_public_key(loaded->identity);
        return base::to_hex(key);
    }

    std::string label;
    client::testing::ScratchFolder folder;
    media::testing::XServer x;
    program::testing::ProgramFolder program{false};
    std::optional<program::testing::ProgramRun> run;
    std::optional<program::testing::XClient> client;
    std::uint32_t window = 0;
    Geometry g;

private:
    xcb_connection_t* x_ = nullptr;
};

// The namespace with its organisation server, and the two instances.
struct TwoInstanceRun : ServerInNamespace {
    TwoInstanceRun() : a("A", "1920x1080x24"), b("B", "1280x800x24") {}
    ~TwoInstanceRun() {
        b.run.reset();
        a.run.reset();
    }

    // The namespace and the server in it: "" or what failed.
    std::string start() { return start_server("two"); }

    // The test-mode settings of an instance on this server.
    Json settings(const std::string& name) const {
        return Json{{"server", server->address()}, {"pin", server->pin}, {"theme", "light"}, {"language", "en"},
                    {"check_updates", false},      {"computer_name", name}};
    }

    Instance a, b;
};

}  // namespace bv::screens::testing
