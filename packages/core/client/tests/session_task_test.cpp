// The session task's decisions, and its watcher.

#include <bv/client/session/task.hpp>

#include "support/controller_agent.hpp"
#include "support/media_sessions.hpp"

#include <bv/lan/direct_flow.hpp>
#include <bv/session/stream_router.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <stdexcept>

namespace bv::client {
namespace {

using Control = SessionSetup::Control;

TEST(SessionTask, WhatStartsFollowsTheRequestAndTheAgentsWords) {
    const std::vector<std::string> both{"video-h264/1", "input/1"}, video{"video-h264/1"}, input{"input/1"},
        near{"Video-H264/1", "input/1 "};
    const struct {
        std::optional<bool> video, control;
        const std::vector<std::string>& words;
        SessionSetup plan;
    } cases[] = {
        {{}, {}, both, {true, Control::Open, {}}},
        {true, true, video, {true, Control::ViewOnly, {}}},
        {{}, false, both, {true, Control::None, {}}},
        {false, true, both, {false, Control::None, {}}},
        {{}, {}, input, {false, Control::None, std::string(session_text::no_screen)}},
        {{}, {}, near, {false, Control::None, std::string(session_text::no_screen)}},
    };
    for (const auto& c : cases) {
        SessionRequest request;
        request.video = c.video;
        request.control = c.control;
        EXPECT_EQ(plan_setup(request, c.words), c.plan) << c.words.size();
    }
}

TEST(SessionTask, AnEndTellsWhoEndedIt) {
    EXPECT_EQ(ended_event({7, true}),
              (session_event::Ended{session_event::EndedBy::Them, 7, "The other computer ended the session."}));
    EXPECT_EQ(ended_event({4, false}),
              (session_event::Ended{session_event::EndedBy::Lost, 4, "The connection was lost (code 4)."}));
    EXPECT_EQ(session_text::control_failed(1), "Control did not start (code 1).");
    EXPECT_EQ(session_text::no_video(1), "No video from the other computer (code 1).");
}

boost::asio::awaitable<void> throws() {
    co_await boost::asio::post(boost::asio::use_awaitable);
    throw std::runtime_error("broken");
}
boost::asio::awaitable<void> returns() { co_return; }

TEST(SessionTask, TheWatcherTurnsACrashIntoTheInternalErrorOnly) {
    auto& rt = runtime::shared_runtime();
    for (bool crash : {true, false}) {
        auto queue = std::make_shared<SessionEventQueue>();
        auto sink = event_sink(queue);
        watch_session(rt, crash ? throws() : returns(), sink);
        // The watcher's strand has run once a task after it has ended.
        rt.block_on(returns());
        std::optional<SessionEvent> got;
        for (int i = 0; i < 100 && crash && !got; ++i) {
            got = queue->try_pop();
            if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (crash) EXPECT_EQ(got, SessionEvent(session_event::Failed{0, std::string(session_text::internal_error)}));
        else EXPECT_FALSE(queue->try_pop().has_value());
    }
}

}  // namespace
}  // namespace bv::client

// The session task against an agent of the tests on loopback, through the
// entry that the exported interface keeps.
namespace bv::client {
namespace {

using namespace std::chrono_literals;
using lan::testing::AgentOptions;
using lan::testing::TestAgent;

class WithAgent : public ::testing::TestWithParam<lan::Transport> {
public:
    std::unique_ptr<TestAgent> agent(std::optional<std::vector<std::string>> words = std::nullopt) {
        AgentOptions options;
        options.quic = GetParam() == lan::Transport::Quic;
        options.tcp = !options.quic;
        options.capabilities = std::move(words);
        return std::make_unique<TestAgent>(rt, options);
    }
    SessionEntry start(const TestAgent& to, std::optional<bool> video = {}, std::optional<bool> control = {}) {
        SessionRequest request;
        request.target = to.address_text();
        request.password = base::SecretBytes(base::as_bytes(lan::testing::agent_password));
        request.dir = (folder.path() / "controller").string();
        request.video = video;
        request.control = control;
        ConnectOptions options;
        options.use_quic = GetParam() == lan::Transport::Quic;
        options.use_tcp = !options.use_quic;
        return start_session(std::move(request), rt, std::move(options));
    }
    // Events up to and with the first of `kind`; all of them when it never comes.
    static std::vector<std::string> until(SessionEntry& entry, std::string_view kind, std::chrono::seconds limit = 30s) {
        std::vector<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto event = entry.events->try_pop()) {
                seen.push_back(event_json(*event));
                if (seen.back().starts_with("{\"event\":\"" + std::string(kind) + "\"")) break;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return seen;
    }
    static std::vector<std::string> kinds(const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.substr(10, e.find('"', 10) - 10));
        return out;
    }
    // What the agent's side of the session reads next.
    session::PumpStep agent_step(lan::AdmittedSession& admitted) {
        auto stepping = session::pump_step(admitted.session);
        return *lan::testing::run_for(rt, std::move(stepping));
    }

    // Every thread that a session started has gone a moment after it ended:
    // its decoder thread and FFmpeg's threads, which carry its name.
    void TearDown() override {
        for (int i = 0; i < 2000 && decoder_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(decoder_threads(), 0);
    }
    static int decoder_threads() {
        int n = 0;
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            n += name == "bv-video";
        }
        return n;
    }

    runtime::Runtime& rt = runtime::shared_runtime();
    lan::testing::TempFolder folder{"bv-session-task"};
};

TEST_P(WithAgent, EndedWhileWaitingForVideoSendsEndAtOnce) {
    auto host = agent();  // lists video but never opens it
    auto entry = start(*host);
    auto events = until(entry, "control");
    ASSERT_EQ(kinds(events).back(), "control") << events.size();
    EXPECT_EQ(events.back(), R"({"event":"control","ready":true,"text":""})");
    auto admitted = host->take_session();
    ASSERT_TRUE(admitted);
    entry.fire_end();
    // Well before the video wait of 30 s would end.
    events = until(entry, "ended", 10s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"({"event":"ended","by":"you","reason":1,"text":"You ended the session."})");
    EXPECT_EQ(agent_step(*admitted), session::PumpStep(session::SessionEnded{1, true}));
}

TEST_P(WithAgent, WithoutVideoTheSessionStaysOpenWithoutControlUntilTheAgentEndsIt) {
    auto host = agent(std::vector<std::string>{"input/1"});
    auto entry = start(*host);
    // The connect procedure's own status lines come first.
    auto events = until(entry, "open");
    ASSERT_EQ(kinds(events).back(), "open");
    auto after = until(entry, "status", 10s);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), R"({"event":"status","text":"The other computer does not send its screen (its agent runs without video)."})");
    auto admitted = host->take_session();
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(*lan::testing::run_for(rt, lan::send_end(admitted->session, 7)));
    after = until(entry, "ended");
    EXPECT_EQ(kinds(after), (std::vector<std::string>{"ended"}));
    EXPECT_EQ(after.back(), R"({"event":"ended","by":"them","reason":7,"text":"The other computer ended the session."})");
}

TEST_P(WithAgent, WithoutInputTheViewOnlyTextAndBatchesAreDropped) {
    auto host = agent(std::vector<std::string>{"video-h264/1"});
    auto entry = start(*host);
    auto events = until(entry, "control");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              R"({"event":"control","ready":false,"text":"The other computer shares its screen without control (view only)."})");
    InputBatch batch{net::InputRecord::move(1, 2)};
    EXPECT_FALSE(entry.input->try_push(batch));
    entry.fire_end();
    events = until(entry, "ended");
    EXPECT_EQ(kinds(events).back(), "ended");
}

TEST_P(WithAgent, WhatTheRequestTurnsOffSaysNothing) {
    auto host = agent();
    for (auto [video, control] : {std::pair{true, false}, std::pair{false, true}}) {
        auto entry = start(*host, video, control);
        (void)until(entry, "open");
        auto admitted = host->take_session();
        ASSERT_TRUE(admitted);
        // (the agent opens no video: over QUIC only the end signal cuts that wait short)
        entry.fire_end();
        auto events = until(entry, "ended");
        for (const auto& kind : kinds(events)) EXPECT_TRUE(kind != "control" && kind != "video") << kind;
        EXPECT_EQ(kinds(events).back(), "ended");
    }
}

TEST_P(WithAgent, AFreeWithoutEndStillSendsEndAndOneRelease) {
    auto host = agent();
    auto entry = std::make_optional(start(*host));
    (void)until(*entry, "control");
    auto admitted = host->take_session();
    ASSERT_TRUE(admitted);
    auto source = session::take_input_streams(admitted->session);
    ASSERT_TRUE(source);
    entry.reset();  // as bv_session_free drops it
    EXPECT_EQ(agent_step(*admitted), session::PumpStep(session::SessionEnded{1, true}));
    auto accepting = lan::accept_input_stream(std::move(*source));
    auto input = lan::testing::run_for(rt, std::move(accepting));
    ASSERT_TRUE(input && *input);
    std::vector<net::InputRecord> records;
    for (;;) {
        auto reading = lan::read_input_batch(**input);
        auto batch = lan::testing::run_for(rt, std::move(reading));
        if (!batch || !*batch) break;
        auto decoded = net::decode_input_batch(**batch);
        ASSERT_TRUE(decoded);
        records.insert(records.end(), decoded->begin(), decoded->end());
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, net::InputKind::ReleaseAll);
}

INSTANTIATE_TEST_SUITE_P(Transports, WithAgent, ::testing::Values(lan::Transport::Quic, lan::Transport::Tcp),
                         [](const auto& info) { return lan::testing::transport_name(info.param); });

}  // namespace
}  // namespace bv::client
