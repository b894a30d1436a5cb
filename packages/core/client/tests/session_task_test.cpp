// The session task's decisions, and its watcher.

#include <bv/client/session/task.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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
