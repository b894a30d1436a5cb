// The controller's input flow and the host's step from a received batch to
// the records it injects.

#include "support/media_sessions.hpp"

#include <bv/lan/input_stream.hpp>
#include <bv/net/mux.hpp>

#include <gtest/gtest.h>

namespace bv::lan::testing {
namespace {

using base::Bytes;
using net::InputRecord;
namespace quic = session::quic;
using namespace std::chrono_literals;

const InputGeometry second_monitor{{1920, 0, 1920, 1080}, {0, 0, 3840, 1080}, 1920, 1080};

TEST(DesktopPoint, FramePositionsScaleOntoTheMonitorAndStayInside) {
    struct Case {
        InputGeometry geometry;
        std::uint16_t x, y;
        DesktopPoint point;
    };
    const InputGeometry scaled{{-1920, 0, 1920, 1080}, {-1920, 0, 3840, 1080}, 1280, 720};
    const InputGeometry no_frame{{100, 200, 800, 600}, {}, 0, 0};
    const Case cases[] = {
        {second_monitor, 1919, 1079, {3839, 1079}},
        {second_monitor, 5000, 5000, {3839, 1079}},
        {second_monitor, 0, 0, {1920, 0}},
        {scaled, 640, 360, {-960, 540}},
        {scaled, 1279, 719, {-2, 1078}},
        // A frame size of 0 counts as 1: every point is the monitor's origin.
        {no_frame, 500, 500, {100, 200}},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_point(c.geometry, c.x, c.y), c.point) << c.x << "," << c.y;
}

class ApplyInput : public ::testing::Test {
protected:
    Instant t0 = std::chrono::steady_clock::now();
    HostInputState state{true, t0};
};

TEST_F(ApplyInput, BatchBeforeTheGeometryIsDroppedWithoutTakingTokens) {
    const std::vector<InputRecord> batch{InputRecord::key(0x1E, true), InputRecord::move(5, 5)};
    EXPECT_EQ(apply_input_batch(state, batch, t0), (std::expected<std::optional<Injection>, net::GateError>(std::nullopt)));
    EXPECT_EQ(state.gate.tokens, net::InputGate::capacity);
    EXPECT_TRUE(state.gate.pressed_keys.empty());
    EXPECT_FALSE(last_injected_pointer(state));
    EXPECT_FALSE(release_held_input(state));
}

TEST_F(ApplyInput, PassedRecordsComeWithTheGeometryAndTheLastMoveIsRecorded) {
    set_input_geometry(state, second_monitor);
    const std::vector<InputRecord> batch{InputRecord::move(10, 10), InputRecord::button(0, true),
                                         InputRecord::button(0, true), InputRecord::move(1919, 1079),
                                         InputRecord::key(0x1E, false)};
    const auto at = t0 + 5ms;
    auto applied = apply_input_batch(state, batch, at);
    ASSERT_TRUE(applied && *applied);
    EXPECT_EQ((*applied)->geometry, second_monitor);
    EXPECT_EQ((*applied)->records, (std::vector<InputRecord>{InputRecord::move(10, 10), InputRecord::button(0, true),
                                                             InputRecord::move(1919, 1079)}));
    auto pointer = last_injected_pointer(state);
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->point, (DesktopPoint{3839, 1079}));
    EXPECT_EQ(pointer->at, at);

    // A batch without a move leaves the record as it was.
    ASSERT_TRUE(apply_input_batch(state, std::vector{InputRecord::key(0x2A, true)}, at + 1ms));
    EXPECT_EQ(last_injected_pointer(state)->at, at);

    auto release = release_held_input(state);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->records, (std::vector<InputRecord>{InputRecord::key(0x2A, false), InputRecord::button(0, false)}));
    EXPECT_EQ(release->geometry, second_monitor);
    EXPECT_TRUE(release_held_input(state)->records.empty());
}

TEST_F(ApplyInput, TooManyEventsStopsWithItsTextAndNoRecords) {
    set_input_geometry(state, second_monitor);
    const std::vector<InputRecord> flood(501, InputRecord::release_all());
    auto applied = apply_input_batch(state, flood, t0);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), net::GateError::TooManyEvents);
    EXPECT_EQ(applied.error().display(), "too many input events: stopped");
}

TEST(ApplyInputNotAllowed, BatchIsDroppedWithoutAnAnswer) {
    const auto t0 = std::chrono::steady_clock::now();
    HostInputState state{false, t0};
    set_input_geometry(state, second_monitor);
    EXPECT_EQ(apply_input_batch(state, std::vector{InputRecord::move(1, 1)}, t0),
              (std::expected<std::optional<Injection>, net::GateError>(std::nullopt)));
    EXPECT_FALSE(last_injected_pointer(state));
}

// ---------------------------------------------------------------------------

class InputFlow : public ::testing::TestWithParam<Transport> {
protected:
    runtime::Runtime rt;
    SessionPair pair{rt, GetParam()};

    // The batches as the host receives them, before decoding.
    std::vector<Bytes> received_batches(std::size_t count) {
        std::vector<Bytes> batches;
        HostInput input(rt, pair.host());
        for (std::size_t i = 0; i < count; ++i) {
            auto batch = input.next();
            if (!batch) break;
            batches.push_back(std::move(*batch));
        }
        return batches;
    }
};

INSTANTIATE_TEST_SUITE_P(BothTransports, InputFlow, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

TEST_P(InputFlow, RecordsGoOutInBatchesOf204) {
    auto input = controller_input(rt, pair.controller());
    std::vector<InputRecord> records;
    for (std::uint16_t i = 0; i < 205; ++i) records.push_back(InputRecord::move(i, std::uint16_t(2 * i)));
    ASSERT_TRUE(run_for(rt, send_input_batches(input, records))->has_value());
    ASSERT_TRUE(run_for(rt, send_input_batches(input, std::vector{InputRecord::key(0xE04B, true)}))->has_value());

    auto batches = received_batches(3);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 1020u);
    EXPECT_EQ(batches[1].size(), 5u);
    auto first = net::decode_input_batch(batches[0]);
    auto second = net::decode_input_batch(batches[1]);
    ASSERT_TRUE(first && second);
    first->insert(first->end(), second->begin(), second->end());
    EXPECT_EQ(*first, records);
    EXPECT_EQ(batches[2], (Bytes{4, 0xE0, 0x4B, 1}));
}

TEST_P(InputFlow, SendingAfterTheSessionEndedFails) {
    auto input = controller_input(rt, pair.controller());
    if (auto* pump = pair.controller().tcp())
        session::set_end(*pump->shared(), 1);
    else
        pair.controller().quic()->connection.close(0, "");
    const std::vector<InputRecord> records(300, InputRecord::move(1, 1));
    auto sent = run_for(rt, send_input_batches(input, records));
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
}

}  // namespace
}  // namespace bv::lan::testing
