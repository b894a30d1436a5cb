// The product controls a whole host, as a person does it: the real program
// with the real application and core under one Xvfb, a host with its own
// 1920 x 1080 screen under another, and xdotool typing the address and the
// password into the program's fields. What the host's X server receives is
// read by an X client of the test on the host's screen. Everything runs in
// a network namespace of the test, with an organisation server of its own.

#include "support/host_peers.hpp"
#include "support/program_run.hpp"
#include "support/test_server_process.hpp"
#include "support/x_input.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bv::screens {
namespace {

namespace fs = std::filesystem;
using bv::program::testing::Geometry;
using bv::program::testing::near;
using bv::program::testing::ProgramFolder;
using bv::program::testing::ProgramRun;
using bv::program::testing::RunOptions;
using bv::program::testing::Shot;
using bv::program::testing::XClient;
using client::testing::HostPeer;
using media::testing::Painter;
using media::testing::Seen;
using media::testing::XServer;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string shots = BV_BINARY_DIR "/screens-shots";

// The host's X server's input events in order, each taken once.
class HostInput {
public:
    explicit HostInput(const std::string& display) : recorder_(display) {}
    // The next event that `match` accepts, within 30 s; the events before
    // it are passed over.
    template <typename Match>
    std::optional<Seen> next(Match match) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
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

// xdotool against the program's X server; true when it ran cleanly.
bool xdotool(const std::string& display, const std::string& args) {
    const std::string command = "DISPLAY=" + display + " xdotool " + args;
    return std::system(command.c_str()) == 0;
}

// The window area that shows the host's screen: the bounding box of the
// pixels of the host's background colour, when nearly all of it is that
// colour (the picture fills it); none otherwise.
std::optional<Geometry> picture_box(const Shot& shot, std::uint32_t background) {
    int x0 = shot.width, y0 = shot.height, x1 = -1, y1 = -1;
    long count = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (near(shot.at(x, y), background, 10)) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                ++count;
            }
    if (x1 < 0) return std::nullopt;
    const Geometry box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    if (count < long(box.width) * box.height * 9 / 10) return std::nullopt;
    return box;
}

// Both scene graphs: OpenGL on llvmpipe, and the software one.
class RemoteSession : public ::testing::TestWithParam<const char*> {};

TEST_P(RemoteSession, TheProductControlsAHostThroughItsPage) {
    const std::string graph = GetParam();
    if (auto why = lan::testing::netns_unavailable()) FAIL() << *why;
    fs::create_directories(shots);
    auto made = lan::testing::NetNamespace::create(lan::testing::unique_netns_prefix() + "remote");
    ASSERT_TRUE(made) << made.error();
    const auto ns = std::move(*made);
    client::testing::ScratchFolder folder;

    // The organisation server, inside the namespace (its child is forked there).
    auto inside = lan::testing::NamespaceThread::enter(ns);
    ASSERT_TRUE(inside) << inside.error();
    std::unique_ptr<reg::testing::TestServer> server;
    (*inside)->run([&] { server = std::make_unique<reg::testing::TestServer>(); });

    // The host first, so that it holds the default port on 127.0.0.1; the
    // program's own hosting then takes the next one.
    constexpr std::uint32_t background = 0x306090, marker = 0xffffff;
    constexpr int mx = 1200, my = 300, side = 96;
    XServer host_x("1920x1080x24");
    Painter painter(host_x.display());
    painter.clear(background);
    painter.fill(mx, my, side, side, marker);
    HostInput watch(host_x.display());
    const json config{{"dir", (folder.path() / "host").string()}, {"bind", "127.0.0.1"},
                      {"password", "secret12"}, {"name", "Desk"}};
    HostPeer host(ns, config, folder.path() / "host.err", {"DISPLAY=" + host_x.display()});
    ASSERT_TRUE(host.event("ready")) << host.story();

    // The product, in test mode: its settings in a temporary folder of this
    // test, on the organisation server, no update check.
    const fs::path tmp = folder.path() / "tmp";
    fs::create_directories(tmp / "belvantor-test");
    std::ofstream(tmp / "belvantor-test" / "app.json")
        << json{{"server", server->address()}, {"pin", server->pin}, {"check_updates", false}}.dump();
    XServer x("1280x800x24");
    ProgramFolder program(false);
    fs::create_directories(program.path() + "/data");
    fs::copy_file(BV_PROGRAM_DIR "/data/app.so", program.path() + "/data/app.so");
    program.add_real_core();
    RunOptions options;
    options.display = x.display();
    options.netns = ns.name();
    options.environment = {{"BELVANTOR_TEST_MODE", "1"}, {"TMPDIR", tmp.string()}};
    if (graph == "software") {
        options.environment["QT_QUICK_BACKEND"] = "software";
    } else {
        // Mesa unloads its GL driver before the process ends, and what it
        // keeps until then can no longer be told from ours: the program's
        // leaks are checked in the software run.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    }
    ProgramRun run(program, options);
    XClient client(x.display());
    const std::uint32_t window = client.wait_program_window();
    ASSERT_NE(window, 0u) << run.errors();
    const Geometry g = client.geometry(window);
    std::this_thread::sleep_for(1s);  // the first frames of the page
    client.shot(g).save(shots + "/remote_cards_" + graph + ".png");

    // The address and the password typed into the fields, Enter in each.
    const std::string wid = std::to_string(window);
    ASSERT_TRUE(xdotool(x.display(), "windowfocus --sync " + wid));
    // A click on the page's margin makes the window the active one, as a
    // person's first click does; the partner field keeps the keys.
    ASSERT_TRUE(xdotool(x.display(), "mousemove --sync " + std::to_string(g.x + 4) + " " + std::to_string(g.y + 4) +
                                         " click 1"));
    ASSERT_TRUE(xdotool(x.display(), "type --delay 30 127.0.0.1"));
    ASSERT_TRUE(xdotool(x.display(), "key Return"));
    ASSERT_TRUE(xdotool(x.display(), "type --delay 30 secret12"));
    ASSERT_TRUE(xdotool(x.display(), "key Return"));
    host.allow_next();
    ASSERT_TRUE(host.event("session")) << host.story();

    // The session view: the host's screen in its box, the marker at its mapped place.
    std::optional<Geometry> box;
    Shot shot;
    int cx = 0, cy = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        shot = client.shot(g);
        box = picture_box(shot, background);
        if (box && box->width > 600) {
            cx = box->x + int((mx + side / 2.0) * box->width / 1920);
            cy = box->y + int((my + side / 2.0) * box->height / 1080);
            if (near(shot.at(cx, cy), marker, 24)) break;
        }
        std::this_thread::sleep_for(100ms);
    }
    shot.save(shots + "/remote_session_" + graph + ".png");
    ASSERT_TRUE(box) << run.errors();
    ASSERT_TRUE(near(shot.at(cx, cy), marker, 24)) << std::hex << shot.at(cx, cy);
    // The picture keeps the screen's shape, below the header.
    EXPECT_NEAR(double(box->width) / box->height, 1920.0 / 1080.0, 0.02);
    EXPECT_GT(box->y, 20);

    // A pointer move and a click reach the host at the scaled place.
    const int px = box->x + box->width / 4, py = box->y + box->height / 3;
    const int hx = (px - box->x) * 1920 / box->width, hy = (py - box->y) * 1080 / box->height;
    auto close = [&](const Seen& e) { return std::abs(e.x - hx) <= 3 && std::abs(e.y - hy) <= 3; };
    ASSERT_TRUE(xdotool(x.display(), "mousemove --sync " + std::to_string(g.x + px) + " " + std::to_string(g.y + py)));
    auto moved = watch.next([&](const Seen& e) { return e.type == XCB_MOTION_NOTIFY && close(e); });
    ASSERT_TRUE(moved) << "no motion near " << hx << "," << hy;
    ASSERT_TRUE(xdotool(x.display(), "click 1"));
    auto pressed = watch.next([](const Seen& e) { return e.type == XCB_BUTTON_PRESS; });
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->detail, 1u);
    auto released = watch.next([](const Seen& e) { return e.type == XCB_BUTTON_RELEASE; });
    ASSERT_TRUE(released);
    EXPECT_EQ(released->detail, 1u);

    // A wheel notch down scrolls down (one step of button 5), button 7 right.
    for (const int b : {5, 7}) {
        ASSERT_TRUE(xdotool(x.display(), "click " + std::to_string(b)));
        auto scrolled = watch.next([](const Seen& e) { return e.type == XCB_BUTTON_PRESS; });
        ASSERT_TRUE(scrolled) << "button " << b;
        EXPECT_EQ(scrolled->detail, std::uint32_t(b));
        ASSERT_TRUE(watch.next([](const Seen& e) { return e.type == XCB_BUTTON_RELEASE; }));
    }
    // Exactly one notch each: no further steps follow.
    for (const auto& e : watch.rest()) EXPECT_NE(e.type, XCB_BUTTON_PRESS) << e;

    // The key "a" (X keycode 38 on both servers) types "a".
    ASSERT_TRUE(xdotool(x.display(), "key a"));
    auto key = watch.next([](const Seen& e) { return e.type == XCB_KEY_PRESS; });
    ASSERT_TRUE(key);
    EXPECT_EQ(key->detail, 38u);
    auto up = watch.next([](const Seen& e) { return e.type == XCB_KEY_RELEASE; });
    ASSERT_TRUE(up);
    EXPECT_EQ(up->detail, 38u);

    // The end button at the header's end: the cards come back.
    ASSERT_TRUE(xdotool(x.display(), "mousemove --sync " + std::to_string(g.x + g.width - 50) + " " +
                                         std::to_string(g.y + box->y / 2) + " click 1"));
    bool cards = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !cards && std::chrono::steady_clock::now() < deadline;) {
        shot = client.shot(g);
        cards = !picture_box(shot, background);
        if (!cards) std::this_thread::sleep_for(100ms);
    }
    shot.save(shots + "/remote_ended_" + graph + ".png");
    EXPECT_TRUE(cards);
    auto ended = host.event("session");
    EXPECT_TRUE(ended) << host.story();

    client.close(window);
    EXPECT_EQ(run.wait(), 0) << run.errors();
    (void)host.stop();
    (*inside)->run([&] { server.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Graphs, RemoteSession, ::testing::Values("opengl", "software"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace bv::screens
