// A session's flows taken and ended the same way over both transports.

#include "support/media_sessions.hpp"

#include <bv/lan/direct_flow.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace bv::lan::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class DirectFlow : public ::testing::TestWithParam<Transport> {
protected:
    runtime::Runtime rt;
    SessionPair pair{rt, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BothTransports, DirectFlow, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

TEST_P(DirectFlow, TransportIsTheOneTheSessionRunsOn) {
    EXPECT_EQ(transport_of(pair.controller()), GetParam());
    EXPECT_EQ(transport_of(pair.host()), GetParam());
}

// The controller's End and close reach the host as that End, and nothing
// goes out after the close.
TEST_P(DirectFlow, EndThenCloseGivesThePeerTheReasonAndEndsSending) {
    auto ending = [](session::DirectSession& controller) -> asio::awaitable<bool> {
        const bool sent = co_await send_end(controller, 7);
        co_await close_direct_session(controller);
        co_return sent;
    };
    auto ended = asio::co_spawn(rt.make_strand(), ending(pair.controller()), asio::use_future);
    // The host's end: past the empty message that made the QUIC control
    // stream visible.
    auto until_end = [](session::DirectSession& host) -> asio::awaitable<session::PumpStep> {
        for (;;) {
            auto step = co_await session::pump_step(host);
            if (std::holds_alternative<session::SessionEnded>(step)) co_return step;
        }
    };
    auto step = run_for(rt, until_end(pair.host()), 20s);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, session::PumpStep(session::SessionEnded{7, true}));
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ended.get());

    auto again = run_for(rt, send_end(pair.controller(), 1), 20s);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    auto control = run_for(rt, send_control_message(pair.controller(), session::Envelope{session::End{1}}), 20s);
    ASSERT_TRUE(control);
    // Over TCP the close recorded end code 1.
    ASSERT_FALSE(control->has_value());
    EXPECT_EQ(control->error(), 1u);
}

// The video stream is the controller's once; a second take fails at once.
TEST_P(DirectFlow, VideoStreamIsTakenOnce) {
    auto flows = host_video_flows(rt, pair.host());
    auto first = run_for(rt, take_video_stream(pair.controller()), 40s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->has_value());
    auto second = run_for(rt, take_video_stream(pair.controller()), 40s);
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error(), flow_failure_code);
}

}  // namespace
}  // namespace bv::lan::testing
