// The program with the real core: its application starts a session to a
// whole host that serves a screen of its own, attaches the session's Screen
// and the window shows the host's picture.

#include "support/host_peers.hpp"
#include "support/program_run.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

namespace bv::program::testing {
namespace {

using client::testing::HostPeer;
using media::testing::Painter;
using media::testing::XServer;
using nlohmann::json;

const std::string shots = BV_BINARY_DIR "/program-shots";

// The window against the host's screen as the window draws it: a 1920 x 1080
// picture of `background` with a white 64-pixel square at (mx, my), sampled
// at each window pixel's centre.
double psnr_against(const Shot& shot, std::uint32_t background, int mx, int my) {
    double sum = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const double sx = (x + 0.5) * 1920 / shot.width, sy = (y + 0.5) * 1080 / shot.height;
            const bool mark = sx >= mx && sx < mx + 64 && sy >= my && sy < my + 64;
            const std::uint32_t want = mark ? 0xffffff : background, got = shot.at(x, y);
            for (int s = 0; s < 24; s += 8) {
                const double d = double((want >> s) & 0xff) - double((got >> s) & 0xff);
                sum += d * d;
            }
        }
    const double mse = sum / (double(shot.width) * shot.height * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Waits until the window's pixel at (x, y) is near `rgb`; the last shot.
Shot wait_for(XClient& client, const Geometry& g, int x, int y, std::uint32_t rgb) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Shot shot;
    while (std::chrono::steady_clock::now() < deadline) {
        shot = client.shot(g);
        if (near(shot.at(x, y), rgb)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return shot;
}

TEST(SessionWindow, TheWindowShowsTheHostsScreenAndFollowsItsChanges) {
    if (auto why = lan::testing::netns_unavailable()) GTEST_SKIP() << *why;
    std::filesystem::create_directories(shots);
    auto made = lan::testing::NetNamespace::create(lan::testing::unique_netns_prefix() + "window");
    ASSERT_TRUE(made) << made.error();
    const auto ns = std::move(*made);
    client::testing::ScratchFolder folder;

    constexpr std::uint32_t background = 0x306090;
    XServer host_x("1920x1080x24");
    Painter painter(host_x.display());
    painter.clear(background);
    int mx = 1000, my = 500;
    painter.fill(mx, my, 64, 64, 0xffffff);
    const json config{{"dir", (folder.path() / "host").string()}, {"port", 0}, {"bind", "127.0.0.1"},
                      {"password", "secret12"}, {"name", "Desk"}};
    HostPeer host(ns, config, folder.path() / "host.err", {"DISPLAY=" + host_x.display()});
    auto ready = host.event("ready");
    ASSERT_TRUE(ready) << host.story();
    const auto address = (*ready)["addresses"][0].get<std::string>();

    XServer x("1920x1080x24");
    ProgramFolder program;
    program.add_real_core();
    RunOptions options;
    options.display = x.display();
    options.netns = ns.name();
    ProgramRun run(program, options);
    run.line("ready");
    XClient client(x.display());
    const Geometry g = client.geometry(client.wait_program_window());

    const json request{{"target", address}, {"password", "secret12"}, {"dir", (folder.path() / "controller").string()}};
    run.send({"start", request.dump()});
    const std::string id = run.line("session ").substr(8);
    ASSERT_NE(id, "0");
    host.allow_next();
    ASSERT_FALSE(run.line(R"(event {"event":"open")").empty()) << host.story();
    run.send({"sessionscreen", id});
    const std::string screen = run.line("screen ").substr(7);
    ASSERT_NE(screen, "0");
    run.show_screen(screen, 1);

    // 1920 x 1080 drawn into the window: the marker's centre at its mapped place.
    auto centre = [&] { return std::pair{int((mx + 32) * g.width / 1920), int((my + 32) * g.height / 1080)}; };
    auto [cx, cy] = centre();
    auto shot = wait_for(client, g, cx, cy, 0xffffff);
    shot.save(shots + "/session.png");
    EXPECT_TRUE(near(shot.at(cx, cy), 0xffffff)) << std::hex << shot.at(cx, cy);
    EXPECT_TRUE(near(shot.at(5, 5), background, 16)) << std::hex << shot.at(5, 5);
    // The video is lossy: the frame that the refine steps settle to.
    double psnr = 0;
    for (int i = 0; i < 100 && psnr < 30; ++i) {
        psnr = psnr_against(client.shot(g), background, mx, my);
        if (psnr < 30) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(psnr, 30);
    std::printf("session window: PSNR %.1f dB\n", psnr);

    // The host's screen changes; the window follows.
    painter.fill(mx, my, 64, 64, background);
    mx = 200, my = 800;
    painter.fill(mx, my, 64, 64, 0xffffff);
    std::tie(cx, cy) = centre();
    shot = wait_for(client, g, cx, cy, 0xffffff);
    EXPECT_TRUE(near(shot.at(cx, cy), 0xffffff)) << std::hex << shot.at(cx, cy);
    const auto [ox, oy] = std::pair{int((1000 + 32) * g.width / 1920), int((500 + 32) * g.height / 1080)};
    EXPECT_TRUE(near(shot.at(ox, oy), background, 16)) << std::hex << shot.at(ox, oy);

    run.send({"end", id});
    const auto ended = json::parse(run.line(R"(event {"event":"ended")").substr(6), nullptr, false);
    EXPECT_EQ(ended, (json{{"event", "ended"}, {"by", "you"}, {"reason", 1}, {"text", "You ended the session."}}));
    run.send({"free", id});
    run.line("freed");
    run.send({"quit"});
    EXPECT_EQ(run.wait(), 0) << run.errors();
    (void)host.stop();
}

}  // namespace
}  // namespace bv::program::testing
