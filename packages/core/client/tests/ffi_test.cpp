// A host process and a controller process that reach the core only through
// dlopen and the exported functions, inside a namespace of the test: the
// host shows the test's Xvfb, and an X client of the test records what the
// host injects there.

#include "support/host_peers.hpp"
#include "support/h264_test_stream.hpp"
#include "support/x_input.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace bv::client::testing {
namespace {

using json = nlohmann::json;
using media::testing::Seen;
using Recorder = media::testing::InputRecorder;

// A process of the peer program: its id, then events and answers in lines.
class FfiPeer : public Peer {
public:
    FfiPeer(const NetNamespace& ns, const char* role, const json& document, const std::filesystem::path& errors,
            const std::vector<std::string>& environment = {})
        : Peer(ns, command(role, document, environment), errors) {}

    std::optional<json> event(std::string_view kind, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = until("event ", 60s);
            if (!line) return std::nullopt;
            auto parsed = json::parse(line->substr(6));
            events.push_back(parsed);
            if (parsed["event"] == kind) return parsed;
        }
        return std::nullopt;
    }
    std::vector<json> events;

private:
    static std::vector<std::string> command(const char* role, const json& document,
                                            const std::vector<std::string>& environment) {
        std::vector<std::string> argv{"env", "-u", "COMPUTERNAME"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(peer_program("bv_client_ffi_peer"));
        argv.push_back(role);
        argv.push_back(document.dump());
        return argv;
    }
};

// The picture the test paints: a grey screen with two coloured blocks.
std::vector<std::uint8_t> painted_picture() {
    std::vector<std::uint8_t> rgba(std::size_t(1920) * 1080 * 4);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            std::uint32_t rgb = 0x808080;
            if (x >= 200 && x < 800 && y >= 100 && y < 500) rgb = 0x2050C0;
            if (x >= 1000 && x < 1600 && y >= 600 && y < 1000) rgb = 0xE0A030;
            auto* p = &rgba[(std::size_t(y) * 1920 + x) * 4];
            p[0] = std::uint8_t(rgb >> 16), p[1] = std::uint8_t(rgb >> 8), p[2] = std::uint8_t(rgb), p[3] = 255;
        }
    return rgba;
}

enum class Way { Quic, Tcp };

class TwoProcesses : public ::testing::TestWithParam<Way> {
public:
    void SetUp() override {
        if (auto why = lan::testing::netns_unavailable()) GTEST_SKIP() << *why;
        auto made = NetNamespace::create(lan::testing::unique_netns_prefix() + "ffi");
        ASSERT_TRUE(made) << made.error();
        ns.emplace(std::move(*made));
        if (GetParam() == Way::Tcp) {
            auto rules = ns->nft("table inet blocked {\n  chain input {\n    type filter hook input priority 0;\n"
                                 "    meta l4proto udp drop\n  }\n}\n");
            ASSERT_TRUE(rules.has_value()) << rules.error();
        }
        painter.clear(0x808080);
        painter.fill(200, 100, 600, 400, 0x2050C0);
        painter.fill(1000, 600, 600, 400, 0xE0A030);
        const json config{{"dir", (folder.path() / "host").string()}, {"server", ""}, {"server_pin", nullptr},
                          {"name", "Desk"}, {"allow", true}, {"password", "secret12"}, {"token", nullptr}};
        host.emplace(*ns, "host", config, folder.path() / "host.err",
                     std::vector<std::string>{"DISPLAY=" + x.display()});
        ASSERT_EQ(host->until("id "), "id 1") << host->story();
        auto ready = host->event("ready");
        ASSERT_TRUE(ready) << host->story();
        EXPECT_TRUE((*ready)["addresses"].is_array()) << *ready;
    }

    // A controller process, its session answered yes on the host.
    void open_session() {
        const json request{{"target", "127.0.0.1"}, {"password", "secret12"},
                           {"dir", (folder.path() / "controller").string()}};
        controller.emplace(*ns, "session", request, folder.path() / "controller.err");
        ASSERT_EQ(controller->until("id "), "id 1") << controller->story();
        auto prompt = host->event("prompt");
        ASSERT_TRUE(prompt) << host->story();
        const auto answer = "answer " + std::to_string((*prompt)["id"].get<std::uint32_t>());
        // Only the first answer counts.
        host->send(answer + " yes");
        host->send(answer + " no");
        auto open = controller->event("open");
        ASSERT_TRUE(open) << controller->story();
        EXPECT_EQ((*open)["transport"], GetParam() == Way::Quic ? "Quic" : "Tcp") << *open;
        auto control = controller->event("control");
        ASSERT_TRUE(control) << controller->story();
        EXPECT_EQ(*control, (json{{"event", "control"}, {"ready", true}, {"text", ""}}));
        ASSERT_TRUE(controller->event("video")) << controller->story();
        auto session = host->event("session");
        ASSERT_TRUE(session) << host->story();
        EXPECT_EQ((*session)["state"], "open");
    }

    // The controller's picture, copied through the exports.
    std::pair<std::string, std::vector<std::uint8_t>> copy() {
        const auto file = folder.path() / ("copy" + std::to_string(++copies));
        controller->send("copy " + file.string());
        auto line = controller->until("copied ");
        std::ifstream in(file, std::ios::binary);
        return {line.value_or(""), std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
    }

    // The controller's picture shows the painted one.
    void shows_painted() {
        const auto expected = painted_picture();
        double best = 0;
        for (int i = 0; i < 100 && best < 35; ++i) {
            auto [line, pixels] = copy();
            // A capacity one byte short copies nothing and answers the length.
            const auto length = std::to_string(expected.size());
            ASSERT_EQ(line, "copied 1920 1080 " + length + " short=" + length + " untouched=1") << controller->story();
            best = media::testing::psnr(pixels, expected);
            if (best < 35) std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(best, 35);
    }

    media::testing::XServer x;
    media::testing::Painter painter{x.display()};
    ScratchFolder folder;
    std::optional<NetNamespace> ns;
    std::optional<FfiPeer> host;
    std::optional<FfiPeer> controller;
    int copies = 0;
};

TEST_P(TwoProcesses, TheControllerSeesTheScreenSendsInputAndEndsTheSession) {
    Recorder recorder(x.display());
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(shows_painted());
    // A second reference to the same screen outlives the first one's release.
    controller->send("renew");
    EXPECT_EQ(controller->until("renewed "), "renewed 1");
    ASSERT_NO_FATAL_FAILURE(shows_painted());
    controller->send("frames");
    auto frames = controller->until("frames ");
    ASSERT_TRUE(frames);
    EXPECT_NE(*frames, "frames 0");

    // A move, a left click and the key "a" (HID page 7, usage 4).
    controller->send(R"(input [{"t":"move","x":100,"y":200},{"t":"button","b":0,"down":true},)"
                     R"({"t":"button","b":0,"down":false},{"t":"key","hid":458756,"down":true},)"
                     R"({"t":"key","hid":458756,"down":false}])");
    EXPECT_EQ(controller->until("input "), "input 1");
    const auto seen = recorder.wait(5);
    const std::uint32_t a = 30 + 8;  // KEY_A under the evdev keymap
    EXPECT_EQ(seen, (std::vector<Seen>{{XCB_MOTION_NOTIFY, 0, 100, 200},
                                       {XCB_BUTTON_PRESS, 1},
                                       {XCB_BUTTON_RELEASE, 1},
                                       {XCB_KEY_PRESS, a},
                                       {XCB_KEY_RELEASE, a}}));

    controller->send("end");
    auto ended = controller->event("ended");
    ASSERT_TRUE(ended) << controller->story();
    EXPECT_EQ(*ended, (json{{"event", "ended"}, {"by", "you"}, {"reason", 1}, {"text", "You ended the session."}}));
    std::optional<json> session;
    while ((session = host->event("session")) && (*session)["state"] == "open") {
    }
    ASSERT_TRUE(session) << host->story();

    // The reference taken at the start outlives the session.
    controller->send("free");
    auto [line, pixels] = copy();
    EXPECT_TRUE(line.starts_with("copied 1920 1080 " + std::to_string(1920 * 1080 * 4) + " ")) << line;
    EXPECT_GE(media::testing::psnr(pixels, painted_picture()), 35);
    controller->send("release");
    EXPECT_TRUE(controller->until("released"));
}

// The prompt's own time runs out: the controller is declined, a late
// answer to that prompt does nothing, and the next prompt is answered as
// usual. (Whatever the transport; it runs once.)
TEST_P(TwoProcesses, AnAnswerAfterThePromptWentDoesNothing) {
    if (GetParam() != Way::Quic) GTEST_SKIP() << "the same over either transport";
    const json request{{"target", "127.0.0.1"}, {"password", "secret12"},
                       {"dir", (folder.path() / "controller").string()}};
    controller.emplace(*ns, "session", request, folder.path() / "controller.err");
    auto prompt = host->event("prompt");
    ASSERT_TRUE(prompt) << host->story();
    const auto first = (*prompt)["id"].get<std::uint32_t>();
    auto gone = host->event("prompt_gone");
    ASSERT_TRUE(gone) << host->story();
    EXPECT_EQ((*gone)["id"], first);
    auto failed = controller->event("failed");
    ASSERT_TRUE(failed) << controller->story();
    EXPECT_EQ((*failed)["code"], 7) << *failed;
    host->send("answer " + std::to_string(first) + " yes");

    controller.emplace(*ns, "session", request, folder.path() / "controller2.err");
    prompt = host->event("prompt");
    ASSERT_TRUE(prompt) << host->story();
    EXPECT_EQ((*prompt)["id"], first + 1);
    host->send("answer " + std::to_string(first) + " yes");
    host->send("answer " + std::to_string(first + 1) + " yes");
    host->send("answer " + std::to_string(first + 1) + " no");
    ASSERT_TRUE(controller->event("open")) << controller->story();
    for (const auto& seen : host->events) EXPECT_NE(seen["event"], "session") << seen;
    // Only the answer that was delivered is logged.
    const auto log = read_text(folder.path() / "host" / "host.log");
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("answer    prompt " + std::to_string(first) + ":"), 0u) << log;
    EXPECT_EQ(count("answer    prompt " + std::to_string(first + 1) + ":"), 1u) << log;
    EXPECT_EQ(count("answer    prompt " + std::to_string(first + 1) + ": yes"), 1u) << log;
}

TEST_P(TwoProcesses, TheHostEndsTheSession) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    host->send("end");
    auto ended = controller->event("ended");
    ASSERT_TRUE(ended) << controller->story();
    EXPECT_EQ((*ended)["by"], "them") << *ended;
    EXPECT_EQ((*ended)["text"], "The other computer ended the session.");
}

TEST_P(TwoProcesses, AKilledHostLeavesTheSessionLost) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    host->kill();
    auto ended = controller->event("ended", 90s);
    ASSERT_TRUE(ended) << controller->story();
    EXPECT_EQ((*ended)["by"], "lost") << *ended;
    const auto code = (*ended)["reason"].get<std::uint32_t>();
    EXPECT_EQ((*ended)["text"], "The connection was lost (code " + std::to_string(code) + ").");
}

INSTANTIATE_TEST_SUITE_P(Ways, TwoProcesses, ::testing::Values(Way::Quic, Way::Tcp),
                         [](const auto& info) { return info.param == Way::Quic ? "Quic" : "Tcp"; });

}  // namespace
}  // namespace bv::client::testing
