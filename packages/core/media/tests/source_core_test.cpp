#include "bv/media/source_core.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace bv::media {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::int64_t ms = 1'000'000;  // clock ticks (ns) per millisecond

TEST(SourceSettings, FromTheEnvironment) {
    const struct {
        std::map<std::string, std::string> env;
        bool refine;
        RateControl rc;
        bool debug;
    } cases[] = {
        {{}, true, RateControl::PeakConstrained, false},
        {{{"BV_REFINE", "0"}}, false, RateControl::PeakConstrained, false},
        {{{"BV_REFINE", "1"}}, true, RateControl::PeakConstrained, false},
        {{{"BV_REFINE", "00"}}, true, RateControl::PeakConstrained, false},
        {{{"BV_REFINE", ""}}, true, RateControl::PeakConstrained, false},
        {{{"BV_REFINE", "\xff"}}, true, RateControl::PeakConstrained, false},
        {{{"BV_RC", "cbr"}}, true, RateControl::ConstantBitrate, false},
        {{{"BV_RC", "vbr"}, {"BV_DEBUG_BITRATE", ""}}, true, RateControl::Unconstrained, true},
    };
    for (const auto& c : cases) {
        auto s = SourceSettings::from_env([&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(s.refine, c.refine);
        EXPECT_EQ(s.rate_control, c.rc);
        EXPECT_EQ(s.debug_bitrate, c.debug);
        EXPECT_EQ(s.display, 0u);
        EXPECT_EQ(s.fps, 60u);
        EXPECT_EQ(s.kbps, 500u);
        EXPECT_EQ(s.keyframe_secs, 10u);
    }
}

TEST(RefineSchedule, SlotsEndBeforeTwoSeconds) {
    std::vector<long> offsets;
    for (unsigned i = 0; RefineSchedule::slot_offset(i); ++i) offsets.push_back(RefineSchedule::slot_offset(i)->count());
    EXPECT_EQ(offsets, (std::vector<long>{35, 50, 70, 95, 120, 150, 400, 650, 900, 1150, 1400, 1650, 1900}));
}

TEST(RefineSchedule, DueOncePerSlotAndOnceForALateCheck) {
    RefineSchedule s;
    EXPECT_FALSE(s.due(10s));  // no picture yet
    s.restart(1000ms);
    const struct {
        milliseconds at;
        bool due;
        unsigned index_after;
    } steps[] = {
        {1034ms, false, 0}, {1035ms, true, 1}, {1036ms, false, 1}, {1049ms, false, 1},
        // Late: 50, 70, 95 and 120 have passed; one repeat, past all four.
        {1130ms, true, 5},  {1149ms, false, 5}, {1150ms, true, 6},  {1900ms, true, 9},
        {2899ms, true, 12}, {2900ms, true, 13}, {2901ms, false, 13}, {9000ms, false, 13},
    };
    for (const auto& st : steps) {
        EXPECT_EQ(s.due(st.at), st.due) << st.at.count();
        EXPECT_EQ(s.index(), st.index_after) << st.at.count();
    }
}

TEST(RefineSchedule, RepeatDurationIsClamped) {
    const struct {
        std::int64_t since_last, frame, want;
    } cases[] = {
        {100'000, 166'666, 166'666},     {500'000, 166'666, 500'000},  {3'000'000, 166'666, 2'500'000},
        {2'500'000, 166'666, 2'500'000}, {1'000'000, 5'000'000, 5'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(refine_duration(c.since_last, c.frame), c.want) << c.since_last;
}

TEST(PendingCaptures, SamplesTheEncoderDroppedLeaveTheMap) {
    PendingCaptures p;
    for (std::int64_t t = 1; t <= 10; ++t) p.add(t, {std::uint64_t(t), t * 2, false});
    // The encoder returned sample 5 but never 1 to 4.
    auto got = p.take(5);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->captured_at, 10);
    EXPECT_EQ(p.size(), 5u);
    EXPECT_FALSE(p.take(3));  // dropped with the older ones
    EXPECT_FALSE(p.take(99));  // unknown: nothing, and everything older goes
    EXPECT_EQ(p.size(), 0u);
    // An encoder that returns nothing at all cannot grow it past the cap.
    for (std::int64_t t = 0; t < 1000; ++t) p.add(t, {});
    EXPECT_EQ(p.size(), PendingCaptures::cap);
    EXPECT_TRUE(p.take(999));
}

constexpr std::int64_t freq = 1'000'000'000;
constexpr std::int64_t t0 = 5'000 * ms;

TEST(SourcePacer, CapturesOnlyWithBothCredits) {
    SourcePacer p(t0, freq, 60, true);
    EXPECT_EQ(p.wait_before_capture(t0, 1), 100'000);  // no frame credit
    p.add_frame_credit();
    EXPECT_EQ(p.wait_before_capture(t0, 0), 100'000);  // no input credit
    EXPECT_EQ(p.wait_before_capture(t0, 1), 0);
    auto s = p.plan(t0 + 1 * ms, true);
    ASSERT_TRUE(s);
    p.submitted(t0 + 1 * ms, *s);
    EXPECT_EQ(p.frame_credits(), 0u);
    EXPECT_EQ(p.wait_before_capture(t0 + 2 * ms, 1), 100'000);
    p.add_frame_credit();
    // The next slot opens a quarter interval before base = start + interval.
    std::int64_t gate = t0 + p.interval() - p.interval() / 4;
    EXPECT_EQ(p.wait_before_capture(t0 + 2 * ms, 1), (gate - (t0 + 2 * ms)) / 1000);
    EXPECT_EQ(p.wait_before_capture(gate, 1), 0);
}

TEST(SourcePacer, SampleTimesAndDurations) {
    SourcePacer p(t0, freq, 60, true);
    EXPECT_EQ(p.interval(), freq / 60);
    EXPECT_EQ(p.frame_duration(), 166'666);
    for (int i = 0; i < 3; ++i) p.add_frame_credit();
    auto s = p.plan(t0 + 20 * ms, true);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time, 200'000);
    EXPECT_EQ(s->duration, 166'666);
    EXPECT_FALSE(s->repeat);
    p.submitted(t0 + 20 * ms, *s);
    EXPECT_FALSE(p.plan(t0 + 40 * ms, false));  // still, and no slot reached yet
    auto r = p.plan(t0 + 80 * ms, false);       // 60 ms after the picture: slots 35 and 50 passed
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->repeat);
    EXPECT_EQ(r->duration, 600'000);
    EXPECT_EQ(p.time_us(t0 + 80 * ms), 80'000u);
}

TEST(SourcePacer, AStallSetsBaseOneIntervalBack) {
    SourcePacer p(t0, freq, 60, true);
    for (int i = 0; i < 10; ++i) p.add_frame_credit();
    auto s = p.plan(t0, true);
    p.submitted(t0, *s);
    EXPECT_EQ(p.base(), t0 + p.interval());
    std::int64_t late = t0 + 500 * ms;
    s = p.plan(late, true);
    p.submitted(late, *s);
    EXPECT_EQ(p.base(), late - p.interval());
    // Two more captures are due at once, then the rhythm resumes.
    int at_once = 0;
    for (; p.wait_before_capture(late, 1) == 0 && at_once < 5; ++at_once) {
        s = p.plan(late, true);
        p.submitted(late, *s);
    }
    EXPECT_EQ(at_once, 2);
}

// The repeats of a still picture under a clock that the test steps by 1 ms.
std::vector<long> repeat_offsets(bool refine, int picture_at_ms) {
    SourcePacer p(t0, freq, 60, refine);
    std::vector<long> out;
    std::int64_t picture = 0;
    for (int t = 0; t <= 5000; ++t) {
        std::int64_t now = t0 + t * ms;
        p.add_frame_credit();
        if (p.wait_before_capture(now, 1) != 0) continue;
        bool fresh = t == 0 || t == picture_at_ms;
        auto s = p.plan(now, fresh);
        if (!s) continue;
        if (s->repeat) out.push_back(long((now - picture) / ms));
        else picture = now;
        p.submitted(now, *s);
    }
    return out;
}

TEST(SourcePacer, RepeatsAtTheirOffsetsAndThenNothing) {
    const std::vector<long> series{35, 50, 70, 95, 120, 150, 400, 650, 900, 1150, 1400, 1650, 1900};
    EXPECT_EQ(repeat_offsets(true, -1), series);
    // A new picture restarts the series.
    std::vector<long> twice{35, 50, 70, 95, 120, 150, 400, 650, 900, 1150, 1400, 1650, 1900};
    twice.insert(twice.end(), series.begin(), series.end());
    EXPECT_EQ(repeat_offsets(true, 2500), twice);
    EXPECT_TRUE(repeat_offsets(false, -1).empty());
    EXPECT_TRUE(repeat_offsets(false, 2500).empty());
}

}  // namespace
}  // namespace bv::media
