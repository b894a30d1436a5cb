// Two instances of the product, as two people use them: B connects to A,
// first by A's address and then by A's partner id through the organisation
// server. A asks its person with the prompt dialog (B's name, address and
// identity fingerprint, unknown at first), xdotool accepts it there, A shows
// the banner of the incoming session while B's window shows A's screen, and
// A's banner ends the session, which B sees ended by the other side.

#include "support/two_instance_run.hpp"

#include <bv/screens/tonal_scheme.hpp>

#include <gtest/gtest.h>

#include <QString>
#include <QSysInfo>

namespace bv::screens::testing {
namespace {

const std::string shots = BV_BINARY_DIR "/screens-shots";
constexpr const char* password = "secret12";
// A's screen: a background, and a marker far from A's own window.
constexpr std::uint32_t background = 0x306090, marker = 0xffffff;
constexpr int mx = 1500, my = 780, side = 160;

// The hex digits in groups of eight, as a person compares them.
std::string grouped(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 8) out += (i ? " " : "") + hex.substr(i, 8);
    return out;
}

// The port of the last "listening" line of a host log.
std::optional<int> listening_port(const std::string& log) {
    std::optional<int> port;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" listening ");
        if (at == std::string::npos) continue;
        const auto space = line.find(' ', at + 11);
        const auto colon = line.rfind(':', space);
        if (colon != std::string::npos && colon > at) port = std::stoi(line.substr(colon + 1, space - colon - 1));
    }
    return port;
}

// The centre of a box, in window coordinates.
int mid_x(const Geometry& b) { return b.x + b.width / 2; }
int mid_y(const Geometry& b) { return b.y + b.height / 2; }

TEST(TwoInstances, BConnectsToAByAddressAndByPartnerIdAndAEndsIt) {
    if (auto why = lan::testing::netns_unavailable()) FAIL() << *why;
    std::filesystem::create_directories(shots);
    const auto light = colour::tonal_spot(0xFF1F6FEB, false);
    const std::uint32_t primary = light.primary & 0xffffff, banner = light.tertiaryContainer & 0xffffff;

    TwoInstanceRun s;
    ASSERT_EQ(s.start(), "");
    auto& a = s.a;
    auto& b = s.b;
    // A's screen: what is drawn on the root stays around A's window.
    media::testing::Painter paint(a.x.display());
    auto paint_screen = [&] {
        paint.clear(background);
        paint.fill(mx, my, side, side, marker);
    };
    paint_screen();
    HostLog a_log(a.host_dir() / "host.log");

    // A hosts from its start (the setting's default), with a fixed
    // password. By address first: a host with a partner id refuses a
    // controller that names none, so A's organisation server does not
    // answer yet (nothing listens on port 9) and A has no partner id.
    auto a_settings = s.settings("Desk A");
    a_settings["server"] = "127.0.0.1:9";
    ASSERT_EQ(a.start(s.ns->name(), a_settings, std::string(password)), "");
    ASSERT_TRUE(a_log.next("ready", 120s)) << "A does not host:\n" << a_log.text() << a.run->errors();
    const auto port = listening_port(a_log.text());
    ASSERT_TRUE(port) << a_log.text();

    // B: hosting refused, so it only controls.
    auto b_settings = s.settings("Laptop B");
    b_settings["allow_at_start"] = false;
    ASSERT_EQ(b.start(s.ns->name(), b_settings), "");
    std::this_thread::sleep_for(1s);  // the first frames of the page
    b.shot().save(shots + "/two_b_start.png");
    a.shot().save(shots + "/two_a_start.png");

    const std::vector<std::string> rounds{"address", "partner"};
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        const std::string& how = rounds[round];
        const std::string tag = "/two_" + how;
        std::string target = "127.0.0.1:" + std::to_string(*port);
        if (how == "partner") {
            // A on the organisation server, as after a switch of servers
            // (which restarts hosting): it registers and gets its partner id.
            ASSERT_EQ(a.stop(), 0) << a.run->errors();
            a_settings["server"] = s.server->address();
            ASSERT_EQ(a.start(s.ns->name(), a_settings, std::string(password)), "");
            paint_screen();
            const auto ready = a_log.next(
                [](const Json& e) { return e.value("event", "") == "ready" && e["partner_id"].is_string(); }, 120s);
            ASSERT_TRUE(ready) << "A did not register:\n" << a_log.text() << a.run->errors();
            // The test server's lookup names this port.
            ASSERT_EQ(listening_port(a_log.text()), 47810) << a_log.text();
            target = (*ready)["partner_id"].get<std::string>();
            std::erase(target, ' ');
        }
        SCOPED_TRACE("by " + how + " " + target);

        // A's page before the prompt: its own filled button.
        const auto whole = Geometry{0, 0, a.g.width, a.g.height};
        const auto page_button = colour_box(a.shot(), primary, whole);

        // B types the target and the password into its page, as a person does.
        // The partner field lies at (580, 189) of the window at its first
        // size; after a session the fields keep what was typed.
        ASSERT_TRUE(b.keys("windowfocus --sync " + std::to_string(b.window)));
        ASSERT_TRUE(b.click(580, 189));
        ASSERT_TRUE(b.keys("key ctrl+a type --delay 30 '" + target + "'"));
        ASSERT_TRUE(b.keys("key Return key ctrl+a type --delay 30 " + std::string(password)));
        ASSERT_TRUE(b.keys("key Return"));

        // A's core asks about B: its name, its address and its identity key.
        const auto prompt = a_log.next("prompt");
        ASSERT_TRUE(prompt) << "no prompt on A:\n" << a_log.text() << "B:\n" << HostLog(b.host_dir() / "host.log").text() << a.run->errors() << b.run->errors();
        // The name is the controller's host name (both run on this machine).
        EXPECT_EQ((*prompt)["name"], QSysInfo::machineHostName().toStdString());
        EXPECT_TRUE((*prompt)["address"].get<std::string>().starts_with("127.0.0.1")) << *prompt;
        const std::string key = b.identity_hex();
        ASSERT_EQ(key.size(), 64u) << "B's identity in " << b.core_dir();
        const std::string fingerprint = grouped(key);
        EXPECT_EQ(std::count(fingerprint.begin(), fingerprint.end(), ' '), 7);
        EXPECT_EQ((*prompt)["fingerprint"], fingerprint);
        // Unknown at first; an accepted session makes B known.
        EXPECT_EQ((*prompt)["known"], round > 0);

        // A's dialog over its dimmed page: its accept button is the one
        // undimmed filled button (the page's own, the connect button, is
        // dimmed).
        std::optional<Geometry> accept;
        Shot shot;
        for (auto deadline = std::chrono::steady_clock::now() + 30s; !accept && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(300ms);
            shot = a.shot();
            accept = colour_box(shot, primary, whole);
            if (accept == page_button) accept.reset();
        }
        shot.save(shots + tag + "_a_prompt.png");
        ASSERT_TRUE(accept) << "no prompt dialog on A:\n" << a.run->errors() << a_log.text();
        ASSERT_TRUE(a.keys("windowfocus --sync " + std::to_string(a.window)));
        ASSERT_TRUE(a.click(mid_x(*accept), mid_y(*accept)));

        // The session opens on A with B's name and address.
        const auto open = a_log.next([](const Json& e) { return e.value("event", "") == "session" && e["state"] == "open"; });
        ASSERT_TRUE(open) << "no session on A:\n" << a_log.text();
        EXPECT_EQ((*open)["name"], (*prompt)["name"]);
        EXPECT_EQ((*open)["address"], (*prompt)["address"]);

        // B's window shows A's screen, the marker at its mapped place.
        std::optional<Geometry> box;
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            shot = b.shot();
            box = picture_box(shot, background, 6);
            if (box && near(shot.at(box->x + (mx + side / 2) * box->width / 1920,
                                    box->y + (my + side / 2) * box->height / 1080),
                            marker, 24))
                break;
            box.reset();
            std::this_thread::sleep_for(200ms);
        }
        shot.save(shots + tag + "_b_session.png");
        ASSERT_TRUE(box) << "B does not show A's screen\n" << b.run->errors();

        // A's banner across its window, with its end button.
        std::optional<Geometry> band, end;
        for (auto deadline = std::chrono::steady_clock::now() + 30s; !end && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(300ms);
            shot = a.shot();
            band = colour_box(shot, banner, {0, 0, a.g.width, a.g.height}, a.g.width / 2);
            if (band) end = colour_box(shot, primary, *band);
        }
        shot.save(shots + tag + "_a_banner.png");
        ASSERT_TRUE(band) << "no banner on A";
        ASSERT_TRUE(end) << "no end button in A's banner";
        EXPECT_LT(band->y, a.g.height / 4);
        ASSERT_TRUE(a.click(mid_x(*end), mid_y(*end)));

        // A ended it; B's picture goes.
        const auto ended =
            a_log.next([](const Json& e) { return e.value("event", "") == "session" && e["state"] == "ended"; });
        ASSERT_TRUE(ended) << "the session did not end on A:\n" << a_log.text();
        // Ended by A's side: "them" for B.
        EXPECT_EQ((*ended)["by"], "you") << *ended;
        bool gone = false;
        for (auto deadline = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < deadline;) {
            shot = b.shot();
            gone = !picture_box(shot, background, 6);
            if (!gone) std::this_thread::sleep_for(200ms);
        }
        shot.save(shots + tag + "_b_ended.png");
        EXPECT_TRUE(gone) << "B still shows A's screen";
        a.shot().save(shots + tag + "_a_ended.png");
    }

    for (Instance* i : {&b, &a}) EXPECT_EQ(i->stop(), 0) << i->label << ":\n" << i->run->errors();
}

}  // namespace
}  // namespace bv::screens::testing
