#include <gtest/gtest.h>

#include <algorithm>
#include <bv/net/rate_control.hpp>
#include <chrono>
#include <vector>

using namespace bv::net;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace bv::net {
void PrintTo(const RateDecision& d, std::ostream* os) {
    *os << "(" << (d.commit ? "commit" : "hold") << ", " << d.target << ")";
}
}  // namespace bv::net

namespace {

const Instant t0{};

// Bytes that make the measured rate of a window of `length` exactly `kbps`.
std::uint64_t bytes_for(double kbps, nanoseconds length) {
    return std::uint64_t(kbps * 1000.0 / 8.0 * std::chrono::duration<double>(length).count());
}

void push_window(RateController& rc, const std::vector<nanoseconds>& delays, std::uint64_t bytes) {
    for (std::size_t i = 0; i < delays.size(); ++i) push_frame_sample(rc, delays[i], i == 0 ? bytes : 0);
}

RateController standard(Instant now = t0) { return new_rate_controller(8000, 500, 12000, now); }

}  // namespace

TEST(RateController, CreationClampsTheInitialBitrate) {
    struct Case {
        std::uint32_t initial, expected;
    };
    for (const Case c : {Case{8000, 8000}, Case{100, 500}, Case{20000, 12000}, Case{500, 500}}) {
        const RateController rc = new_rate_controller(c.initial, 500, 12000, t0);
        EXPECT_EQ(rc.target, c.expected);
        EXPECT_EQ(rc.committed, c.expected);
        EXPECT_EQ(rc.last_commit, t0);
        EXPECT_EQ(rc.window_start, t0);
    }
}

TEST(RateControllerDeathTest, MinAboveMaxStopsTheProgram) {
    EXPECT_DEATH(new_rate_controller(800, 600, 500, t0), "min > max\\. min = 600, max = 500");
}

TEST(RateControllerDeathTest, BlockedTimeOverflowStopsTheProgram) {
    RateController rc = standard();
    rc.blocked = nanoseconds::max() - nanoseconds(1);
    rate_controller_pause(rc, true, t0);
    EXPECT_DEATH(rate_controller_pause(rc, false, t0 + 1s), "overflow when adding durations");
}

TEST(RateController, UpdateBeforeHalfASecondEvaluatesNothing) {
    RateController rc = standard();
    push_window(rc, {10ms, 12ms, 30ms}, bytes_for(8000, 500ms));
    EXPECT_EQ(rate_controller_update(rc, t0 + 499ms), (RateDecision{false, 8000}));
    EXPECT_EQ(rc.delays.size(), 3u);
    EXPECT_TRUE(rc.minima.empty());
    EXPECT_EQ(rc.window_start, t0);
}

// One evaluated 500 ms window, optionally after a quiet window that sets the
// baseline (its single sample carries no bytes, so it changes nothing).
struct WindowCase {
    const char* name;
    std::uint32_t initial;
    std::optional<nanoseconds> baseline;
    std::vector<nanoseconds> delays;
    double kbps;
    nanoseconds blocked;
    std::uint32_t expected;
};

class RateWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(RateWindow, DecidesTheTarget) {
    const WindowCase& c = GetParam();
    RateController rc = new_rate_controller(c.initial, 500, 12000, t0);
    Instant now = t0;
    if (c.baseline) {
        push_frame_sample(rc, *c.baseline, 0);
        now += 500ms;
        rate_controller_update(rc, now);
        ASSERT_EQ(rc.target, c.initial);
    }
    push_window(rc, c.delays, bytes_for(c.kbps, 500ms));
    if (c.blocked > 0ns) {
        rate_controller_pause(rc, true, now);
        rate_controller_pause(rc, false, now + c.blocked);
    }
    now += 500ms;
    rate_controller_update(rc, now);
    EXPECT_EQ(rc.target, c.expected);
    EXPECT_TRUE(rc.delays.empty());
    EXPECT_EQ(rc.bytes, 0u);
    EXPECT_EQ(rc.blocked, 0ns);
    EXPECT_EQ(rc.window_start, now);
}

// 0.7 x 8000 = 5600 kbit/s is the rate a fall by blocking or any rise needs.
INSTANTIATE_TEST_SUITE_P(
    Decisions, RateWindow,
    testing::Values(
        WindowCase{"NoSamples", 8000, {}, {}, 8000, 0ns, 8000},
        WindowCase{"LowQueueingAndRateRises", 8000, {}, {10ms, 12ms, 30ms}, 5600, 0ns, 8640},
        WindowCase{"LowQueueingButLowRateHolds", 8000, {}, {10ms, 12ms, 30ms}, 5590, 0ns, 8000},
        WindowCase{"QueueingOf20msStillRises", 8000, {}, {10ms, 30ms, 30ms}, 8000, 0ns, 8640},
        WindowCase{"QueueingJustAbove20msHolds", 8000, {}, {10ms, 30ms + 1ns, 31ms}, 8000, 0ns, 8000},
        WindowCase{"QueueingOf40msHolds", 8000, {}, {10ms, 50ms, 50ms}, 8000, 0ns, 8000},
        WindowCase{"QueueingJustAbove40msFalls", 8000, {}, {10ms, 50ms + 1ns, 60ms}, 8000, 0ns, 6800},
        WindowCase{"QueueingOf45msFallsEvenAtLowRate", 8000, {}, {10ms, 55ms, 60ms}, 0, 0ns, 6800},
        WindowCase{"EvenCountTakesUpperMiddle", 8000, {}, {80ms, 10ms, 70ms, 20ms}, 8000, 0ns, 6800},
        WindowCase{"MedianBelowBaselineCountsAsNoQueueing", 8000, 30ms, {10ms, 12ms, 14ms}, 8000, 0ns, 8640},
        WindowCase{"StandingQueueAndBlockedFalls", 8000, 10ms, {35ms, 36ms, 37ms}, 5600, 300ms, 6800},
        WindowCase{"BlockedHalfTheWindowHolds", 8000, 10ms, {35ms, 36ms, 37ms}, 5600, 250ms, 8000},
        WindowCase{"BlockedButRateTooLowHolds", 8000, 10ms, {35ms, 36ms, 37ms}, 5590, 300ms, 8000},
        WindowCase{"MinimumExactly20msAboveBaselineIsNoStandingQueue",
                   8000,
                   10ms,
                   {30ms, 36ms, 37ms},
                   5600,
                   300ms,
                   8000},
        WindowCase{"MinimumJustAbove20msAboveBaselineIsStandingQueue",
                   8000,
                   10ms,
                   {30ms + 1ns, 36ms, 37ms},
                   5600,
                   300ms,
                   6800},
        WindowCase{"BlockedWithoutStandingQueueRises", 8000, 10ms, {12ms, 13ms, 14ms}, 5600, 500ms, 8640},
        WindowCase{"RiseStopsAtMax", 12000, {}, {10ms}, 12000, 0ns, 12000},
        WindowCase{"RiseIsCappedByMax", 11500, {}, {10ms}, 12000, 0ns, 12000},
        WindowCase{"FallStopsAtMin", 500, {}, {10ms, 60ms, 60ms}, 0, 0ns, 500},
        WindowCase{"FallIsCappedByMin", 520, {}, {10ms, 60ms, 60ms}, 0, 0ns, 500}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(RateController, WindowWithoutSamplesLeavesMinimaUnchanged) {
    RateController rc = standard();
    push_window(rc, {10ms}, 0);
    rate_controller_update(rc, t0 + 500ms);
    ASSERT_EQ(rc.minima, std::vector<nanoseconds>{10ms});
    rate_controller_update(rc, t0 + 1000ms);
    EXPECT_EQ(rc.minima, std::vector<nanoseconds>{10ms});
    EXPECT_EQ(rc.target, 8000u);
}

TEST(RateController, RisesCommitOnceTwoWholeSecondsHavePassed) {
    RateController rc = standard();
    push_window(rc, {10ms, 12ms, 30ms}, bytes_for(5600, 500ms));
    EXPECT_EQ(rate_controller_update(rc, t0 + 500ms), (RateDecision{false, 8640}));  // 8 %: too small
    push_window(rc, {10ms, 12ms, 30ms}, bytes_for(0.7 * 8640, 500ms));
    EXPECT_EQ(rate_controller_update(rc, t0 + 1000ms), (RateDecision{false, 9332}));  // ceil(9331.2)
    EXPECT_EQ(rate_controller_update(rc, t0 + 1999ms), (RateDecision{false, 9332}));
    EXPECT_EQ(rate_controller_update(rc, t0 + 2000ms), (RateDecision{true, 9332}));
    EXPECT_EQ(rc.committed, 9332u);
    EXPECT_EQ(rc.last_commit, t0 + 2000ms);
    EXPECT_EQ(rate_controller_update(rc, t0 + 2100ms), (RateDecision{false, 9332}));
}

TEST(RateController, LargeFallIsCommittedAtOnce) {
    RateController rc = standard();
    push_window(rc, {10ms, 55ms, 60ms}, 0);
    EXPECT_EQ(rate_controller_update(rc, t0 + 500ms), (RateDecision{false, 6800}));  // exactly 15 %, waits
    push_window(rc, {10ms, 55ms, 60ms}, 0);
    EXPECT_EQ(rate_controller_update(rc, t0 + 1000ms), (RateDecision{false, 5780}));  // above 5600, waits
    push_window(rc, {10ms, 55ms, 60ms}, 0);
    EXPECT_EQ(rate_controller_update(rc, t0 + 1500ms), (RateDecision{true, 4913}));
    EXPECT_EQ(rc.committed, 4913u);
}

TEST(RateController, FifteenPercentFallCommitsAfterTheSpacing) {
    RateController rc = standard();
    push_window(rc, {10ms, 55ms, 60ms}, 0);
    EXPECT_EQ(rate_controller_update(rc, t0 + 500ms), (RateDecision{false, 6800}));
    EXPECT_EQ(rate_controller_update(rc, t0 + 2s), (RateDecision{true, 6800}));
}

TEST(RateController, BaselineKeepsTheLast20WindowMinima) {
    RateController rc = standard();
    Instant now = t0;
    for (int i = 0; i < 21; ++i) {
        push_frame_sample(rc, i == 0 ? 5ms : 50ms, 0);
        now += 500ms;
        rate_controller_update(rc, now);
    }
    ASSERT_EQ(rc.minima.size(), 20u);
    EXPECT_EQ(*std::ranges::min_element(rc.minima), 50ms);
}

TEST(RateController, BlockedIntervalIsSplitAtTheEvaluation) {
    RateController rc = standard();
    rate_controller_pause(rc, true, t0 + 300ms);
    rate_controller_pause(rc, true, t0 + 400ms);  // already blocked: keeps its start
    EXPECT_EQ(rc.blocked_since, t0 + 300ms);
    rate_controller_update(rc, t0 + 500ms);
    EXPECT_EQ(rc.blocked, 0ns);
    EXPECT_EQ(rc.blocked_since, t0 + 500ms);
    rate_controller_pause(rc, false, t0 + 700ms);
    EXPECT_EQ(rc.blocked, 200ms);
    EXPECT_FALSE(rc.blocked_since);
}

TEST(RateController, UnblockWithoutIntervalOrBackwardsClockAddsNothing) {
    RateController rc = standard();
    rate_controller_pause(rc, false, t0 + 100ms);
    EXPECT_EQ(rc.blocked, 0ns);
    rate_controller_pause(rc, true, t0 + 200ms);
    rate_controller_pause(rc, false, t0 + 100ms);
    EXPECT_EQ(rc.blocked, 0ns);
    EXPECT_FALSE(rc.blocked_since);
}

TEST(RateController, SampleLowersTheWindowMinimum) {
    RateController rc = standard();
    push_frame_sample(rc, 20ms, 100);
    push_frame_sample(rc, 10ms, 200);
    push_frame_sample(rc, 30ms, 300);
    EXPECT_EQ(rc.window_minimum, 10ms);
    EXPECT_EQ(rc.bytes, 600u);
    EXPECT_EQ(rc.delays, (std::vector<nanoseconds>{20ms, 10ms, 30ms}));
}
