// The product controls a whole host, as a person does it: the address and
// the password typed into the page's fields, the host's screen shown in the
// session view, pointer, wheel and keys reaching the host's X server at the
// scaled place, and the cards back when the session ends. On both scene
// graphs.

#include "remote_session_run.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace bv::screens::testing {
namespace {

const std::string shots = BV_BINARY_DIR "/screens-shots";

class RemoteSession : public ::testing::TestWithParam<const char*> {};

TEST_P(RemoteSession, TheProductControlsAHostThroughItsPage) {
    if (auto why = lan::testing::netns_unavailable()) FAIL() << *why;
    std::filesystem::create_directories(shots);
    const std::string graph = GetParam();
    constexpr std::uint32_t background = 0x306090, marker = 0xffffff;
    constexpr int mx = 1200, my = 300, side = 96;
    RemoteSessionRun s(graph);
    const std::string started = s.start(background);
    ASSERT_EQ(started, "");
    s.painter->fill(mx, my, side, side, marker);
    s.client->shot(s.g).save(shots + "/remote_cards_" + graph + ".png");
    const std::string connected = s.connect();
    ASSERT_EQ(connected, "");

    // The session view: the host's screen in its box, the marker at its mapped place.
    auto [shot, box] = s.wait_picture(background, mx, my, side, marker);
    shot.save(shots + "/remote_session_" + graph + ".png");
    ASSERT_TRUE(box) << s.run->errors();
    const int cx = s.centre_x(*box, mx + side / 2.0), cy = s.centre_y(*box, my + side / 2.0);
    ASSERT_TRUE(near(shot.at(cx, cy), marker, 24)) << std::hex << shot.at(cx, cy);
    // The picture keeps the screen's shape, below the header.
    EXPECT_NEAR(double(box->width) / box->height, 1920.0 / 1080.0, 0.02);
    EXPECT_GT(box->y, 20);

    // A pointer move and a click reach the host at the scaled place.
    const auto& x = s.x;
    auto& watch = *s.watch;
    const int px = box->x + box->width / 4, py = box->y + box->height / 3;
    const int hx = (px - box->x) * 1920 / box->width, hy = (py - box->y) * 1080 / box->height;
    auto close = [&](const Seen& e) { return std::abs(e.x - hx) <= 3 && std::abs(e.y - hy) <= 3; };
    ASSERT_TRUE(xdotool(x.display(), "mousemove --sync " + std::to_string(s.g.x + px) + " " +
                                         std::to_string(s.g.y + py)));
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

    // The end button at the end of the header just above the picture: the
    // cards come back.
    ASSERT_TRUE(xdotool(x.display(), "mousemove --sync " + std::to_string(s.g.x + s.g.width - 50) + " " +
                                         std::to_string(s.g.y + box->y - 22) + " click 1"));
    bool cards = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !cards && std::chrono::steady_clock::now() < deadline;) {
        shot = s.client->shot(s.g);
        cards = !picture_box(shot, background);
        if (!cards) std::this_thread::sleep_for(100ms);
    }
    shot.save(shots + "/remote_ended_" + graph + ".png");
    EXPECT_TRUE(cards);
    EXPECT_TRUE(s.host->event("session")) << s.host->story();

    s.client->close(s.window);
    EXPECT_EQ(s.run->wait(), 0) << s.run->errors();
    (void)s.host->stop();
}

INSTANTIATE_TEST_SUITE_P(Graphs, RemoteSession, ::testing::Values("opengl", "software"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace bv::screens::testing
