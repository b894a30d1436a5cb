#include "bv/media/source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/stream_check.hpp"
#include "support/x_server.hpp"

namespace bv::media {
namespace {

using namespace std::chrono_literals;
using testing::Painter;

// Every event of a source, in order; optionally one frame credit back for
// each frame, as the host's video loop gives for each acknowledgement.
class Events {
public:
    SourceEventSink sink() {
        return [this](SourceEvent e) {
            bool frame = std::holds_alternative<SourceFrame>(e);
            {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(e));
            }
            changed_.notify_all();
            if (frame && credit_back_) credit_back_.load()->next_frame();
        };
    }
    void credit_back(const SourceHandle* h) { credit_back_ = h; }

    // Waits (at most 30 s) until `pred(events)` holds.
    template <typename Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return pred(events_); });
    }
    std::vector<SourceEvent> copy() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<SourceFrame> frames() {
        std::vector<SourceFrame> out;
        for (auto& e : copy())
            if (auto* f = std::get_if<SourceFrame>(&e)) out.push_back(*f);
        return out;
    }
    std::size_t frame_count() { return frames().size(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SourceEvent> events_;
    std::atomic<const SourceHandle*> credit_back_{nullptr};
};

bool started(const std::vector<SourceEvent>& ev) {
    return !ev.empty() && std::holds_alternative<SourceStarted>(ev.front());
}

std::size_t count_frames(const std::vector<SourceEvent>& ev, bool new_only = false) {
    std::size_t n = 0;
    for (auto& e : ev)
        if (auto* f = std::get_if<SourceFrame>(&e)) n += !new_only || !f->refine;
    return n;
}

class Source : public ::testing::Test {
protected:
    testing::XServer server;
    Painter painter{server.display()};
    Events events;

    SourceSettings settings() {
        SourceSettings s;
        s.x_display = server.display();
        return s;
    }
    SourceHandle start(SourceSettings s, SourceClock clock = SourceClock::monotonic()) {
        auto h = start_video_source(std::move(s), events.sink(), std::move(clock));
        EXPECT_TRUE(h) << h.error().display();
        return std::move(*h);
    }
};

// The step of the moving rectangle that a decoded picture shows.
int shown_step(const AVFrame& f) {
    const std::uint8_t* row = f.data[0] + std::ptrdiff_t(Painter::rect_y + Painter::rect_h / 2) * f.linesize[0];
    for (int x = 0; x < f.width; ++x)
        if (row[x] > 128) {
            int stride = Painter::rect_x(1) - Painter::rect_x(0);
            return (x - Painter::rect_x(0) + stride / 2) / stride;
        }
    return -1;
}

double psnr_against_step(const AVFrame& f, int k) {
    int x0 = Painter::rect_x(k);
    return testing::luma_psnr(f, [&](int x, int y) -> std::uint8_t {
        bool in = x >= x0 && x < x0 + Painter::rect_w && y >= Painter::rect_y && y < Painter::rect_y + Painter::rect_h;
        return in ? 235 : 16;
    });
}

TEST_F(Source, MovingRectangleThenAStillScreen) {
    painter.clear(0x000000);
    painter.step(0);
    SourceHandle h = start(settings());
    events.credit_back(&h);
    // As the host's video loop starts a source.
    ASSERT_TRUE(h.set_bitrate(8000));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.next_frame());
    ASSERT_TRUE(events.wait([](auto& ev) { return count_frames(ev) >= 1; }));

    // 60 steps a second, each only once the picture of the one before has
    // come out, so that a slow machine stretches the second instead of
    // merging steps.
    auto next = std::chrono::steady_clock::now();
    for (std::size_t k = 1; k <= 60; ++k) {
        next += 16667us;
        std::this_thread::sleep_until(next);
        painter.step(int(k));
        ASSERT_TRUE(events.wait([&](auto& ev) { return count_frames(ev, true) >= k + 1; })) << k;
    }
    std::this_thread::sleep_for(2600ms);
    events.credit_back(nullptr);
    std::vector<SourceEvent> all = events.copy();

    // Started once, first, with the monitor.
    ASSERT_TRUE(started(all));
    const auto& st = std::get<SourceStarted>(all.front());
    EXPECT_EQ(st.monitor, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(st.width, 1920u);
    EXPECT_EQ(st.height, 1080u);
    EXPECT_TRUE(st.refused.empty());
    int starts = 0;
    for (auto& e : all) starts += std::holds_alternative<SourceStarted>(e);
    EXPECT_EQ(starts, 1);

    std::vector<SourceFrame> frames = events.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key_frame);
    EXPECT_FALSE(frames.front().refine);

    // One new picture per step, after the first of the screen as it was.
    std::size_t last_new = 0, fresh = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (!frames[i].refine) {
            last_new = i;
            ++fresh;
        }
    EXPECT_EQ(fresh, 61u);

    // Then the repeats: each in a later slot than the one before, never
    // before its slot, at most one per slot, and nothing after them.
    std::vector<SourceFrame> repeats(frames.begin() + std::ptrdiff_t(last_new) + 1, frames.end());
    EXPECT_GE(repeats.size(), 1u);
    EXPECT_LE(repeats.size(), 13u);
    unsigned slot = 0;
    for (const auto& r : repeats) {
        EXPECT_TRUE(r.refine);
        EXPECT_EQ(r.present_time, 0u);
        auto since = std::chrono::nanoseconds(r.captured_at - frames[last_new].captured_at);
        ASSERT_TRUE(RefineSchedule::slot_offset(slot)) << "a repeat past the last slot";
        EXPECT_GE(since, *RefineSchedule::slot_offset(slot));
        while (RefineSchedule::slot_offset(slot) && since >= *RefineSchedule::slot_offset(slot)) ++slot;
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].time_us, frames[i - 1].time_us);
        EXPECT_GE(frames[i].encoded_at, frames[i].captured_at);
    }

    // The stream decodes and shows the rectangle where it was drawn.
    testing::Decoder decoder;
    double worst_moving = 99, last_psnr = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto pic = decoder.decode(frames[i].data);
        ASSERT_TRUE(pic) << i;
        int k = shown_step(**pic);
        ASSERT_GE(k, 0) << i;
        ASSERT_LE(k, 60) << i;
        double psnr = psnr_against_step(**pic, k);
        if (i <= last_new) worst_moving = std::min(worst_moving, psnr);
        last_psnr = psnr;
        if (i == frames.size() - 1) {
            EXPECT_EQ(k, 60);
        }
    }
    EXPECT_GE(worst_moving, 35);
    EXPECT_GE(last_psnr, 40);
    std::printf("%zu new pictures, %zu repeats; PSNR %.1f dB at worst while moving, %.1f dB at the end\n", fresh,
                repeats.size(), worst_moving, last_psnr);
}

// A clock that moves only when the test says, and counts its reads.
struct SteppedClock {
    std::atomic<std::int64_t> now{1'000'000'000};
    std::atomic<std::uint64_t> reads{0};
    SourceClock clock() {
        return {[this] {
                    ++reads;
                    return now.load();
                },
                1'000'000'000};
    }
};

TEST_F(Source, RepeatsComeAtTheirOffsetsOnTheSourcesClock) {
    painter.clear(0x203040);
    SteppedClock clock;
    SourceHandle h = start(settings(), clock.clock());
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(h.next_frame());
    ASSERT_TRUE(events.wait([](auto& ev) { return count_frames(ev) >= 1; }));
    // 5 ms of the source's time per pass of its loop (two reads), for 2.5 s.
    auto guard = std::chrono::steady_clock::now() + 120s;
    for (int step = 0; step < 500; ++step) {
        std::uint64_t seen = clock.reads.load();
        while (clock.reads.load() < seen + 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), guard);
            std::this_thread::sleep_for(100us);
        }
        clock.now += 5'000'000;
    }
    auto frames = events.frames();
    ASSERT_EQ(frames.size(), 14u);
    EXPECT_FALSE(frames[0].refine);
    std::vector<long> offsets;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].refine);
        offsets.push_back(long((frames[i].captured_at - frames[0].captured_at) / 1'000'000));
    }
    for (unsigned i = 0; i < offsets.size(); ++i) {
        long slot = RefineSchedule::slot_offset(i)->count();
        EXPECT_GE(offsets[i], slot) << i;
        EXPECT_LT(offsets[i], slot + 10) << i;
    }
}

TEST_F(Source, NothingIsCapturedWithoutAFrameCredit) {
    painter.clear(0x000000);
    SourceHandle h = start(settings());
    ASSERT_TRUE(events.wait(started));
    for (int k = 0; k < 20; ++k) {
        painter.step(k);
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_EQ(events.frame_count(), 0u);
    // Commands are still answered: the credit gives one frame at once.
    ASSERT_TRUE(h.key_frame());
    ASSERT_TRUE(h.set_bitrate(2000));
    ASSERT_TRUE(h.next_frame());
    ASSERT_TRUE(events.wait([](auto& ev) { return count_frames(ev) >= 1; }));
    for (int k = 20; k < 40; ++k) {
        painter.step(k);
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_EQ(events.frame_count(), 1u);
    EXPECT_TRUE(events.frames().front().key_frame);
}

TEST_F(Source, AStopWithCommandsQueuedEndsWithoutHandlingThem) {
    painter.clear(0x000000);
    SourceHandle h = start(settings());
    ASSERT_TRUE(events.wait(started));
    ASSERT_TRUE(h.send({3, 0}));
    for (int i = 0; i < 5; ++i) (void)h.next_frame();
    auto guard = std::chrono::steady_clock::now() + 30s;
    while (h.next_frame()) {
        ASSERT_LT(std::chrono::steady_clock::now(), guard);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(events.frame_count(), 0u);
    auto all = events.copy();
    EXPECT_EQ(all.size(), 1u);  // Started, and no last event after a stop
}

TEST_F(Source, ASinkThatThrowsEndsTheSourceQuietly) {
    auto h = start_video_source(settings(), [](SourceEvent) { throw std::runtime_error("sink"); });
    ASSERT_TRUE(h);
    auto guard = std::chrono::steady_clock::now() + 30s;
    while (h->next_frame()) {
        ASSERT_LT(std::chrono::steady_clock::now(), guard);
        std::this_thread::sleep_for(1ms);
    }
}

TEST_F(Source, FailuresEndTheSourceWithTheirText) {
    const struct {
        unsigned display;
        const char* x_display;
        const char* text;
    } cases[] = {
        {1, nullptr, "no such monitor on this X screen"},
        {0, ":4095", "cannot connect to the X server :4095"},
    };
    for (const auto& c : cases) {
        Events ev;
        SourceSettings s = settings();
        s.display = c.display;
        if (c.x_display) s.x_display = c.x_display;
        auto h = start_video_source(s, ev.sink());
        ASSERT_TRUE(h);
        ASSERT_TRUE(ev.wait([](auto& e) { return !e.empty(); }));
        auto all = ev.copy();
        ASSERT_EQ(all.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<SourceFailed>(all[0]));
        EXPECT_EQ(std::get<SourceFailed>(all[0]).text, c.text);
    }
}

}  // namespace
}  // namespace bv::media
