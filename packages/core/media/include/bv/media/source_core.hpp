#pragma once
// The video source's decisions without threads, clocks or X calls: its
// settings, when to capture, what to encode, the refine repeats of a still
// picture, and the map from sample times back to their captures.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "bv/media/encoder.hpp"

namespace bv::media {

struct SourceSettings {
    unsigned display = 0;
    std::uint32_t fps = 60;
    std::uint32_t kbps = 500;
    std::uint32_t keyframe_secs = 10;
    bool refine = true;  // off only for BV_REFINE exactly "0"
    RateControl rate_control = RateControl::PeakConstrained;  // BV_RC
    bool debug_bitrate = false;                               // BV_DEBUG_BITRATE present
    std::string x_display;  // the X server, as in DISPLAY; empty: the environment's

    using Env = std::function<std::optional<std::string>(const char*)>;
    static SourceSettings from_env();
    static SourceSettings from_env(const Env& env);
};

// Refine repeats after a new picture: slots at 35, 50, 70, 95, 120 and 150
// ms, then every 250 ms up to (not including) 2 s.
class RefineSchedule {
public:
    static std::optional<std::chrono::milliseconds> slot_offset(unsigned index);
    void restart(std::chrono::nanoseconds at) {
        index_ = 0;
        start_ = at;
    }
    // Whether a repeat is due at `now` (time since the source started). A
    // late check yields one repeat and moves past every slot it reached.
    bool due(std::chrono::nanoseconds now);
    unsigned index() const { return index_; }

private:
    unsigned index_ = 0;
    std::optional<std::chrono::nanoseconds> start_;  // none before the first picture
};

// A repeat's duration: the time since the previous sample, at least one
// frame and at most 250 ms (100 ns units).
std::int64_t refine_duration(std::int64_t since_last, std::int64_t frame_duration);

struct PendingCapture {
    std::uint64_t present_time = 0;
    std::int64_t captured_at = 0;
    bool refine = false;
};

// Sample time -> capture. The encoder returns samples in order, so taking one
// drops every older entry (samples it dropped); a cap bounds the rest.
class PendingCaptures {
public:
    static constexpr std::size_t cap = 64;
    void add(std::int64_t sample_time, PendingCapture c);
    std::optional<PendingCapture> take(std::int64_t sample_time);
    std::size_t size() const { return map_.size(); }
    void clear() { map_.clear(); }

private:
    std::map<std::int64_t, PendingCapture> map_;
};

// Pacing of captures in clock ticks: captures only with both credits, at
// most one per frame interval, and the repeats of a still picture.
class SourcePacer {
public:
    SourcePacer(std::int64_t start, std::int64_t freq, std::uint32_t fps, bool refine);

    void add_frame_credit() { ++frame_credits_; }
    std::uint32_t frame_credits() const { return frame_credits_; }

    // Microseconds to wait for commands before the next capture attempt; 0
    // means capture now.
    std::int64_t wait_before_capture(std::int64_t now, std::uint32_t input_credits) const;

    struct Sample {
        std::int64_t time = 0;      // 100 ns units since start
        std::int64_t duration = 0;  // 100 ns units
        bool repeat = false;
    };
    // After an acquire at `t`: what to encode, or nothing.
    std::optional<Sample> plan(std::int64_t t, bool new_picture);
    // The planned sample was submitted at `t`.
    void submitted(std::int64_t t, const Sample& s);

    std::int64_t start() const { return start_; }
    std::int64_t freq() const { return freq_; }
    std::int64_t base() const { return base_; }
    std::int64_t interval() const { return interval_; }
    std::int64_t frame_duration() const { return frame_duration_; }
    std::chrono::nanoseconds since_start(std::int64_t t) const;
    std::int64_t sample_time(std::int64_t t) const;  // 100 ns units
    std::uint64_t time_us(std::int64_t t) const;

private:
    std::int64_t start_, freq_, interval_, frame_duration_, base_;
    bool refine_;
    bool have_picture_ = false;
    std::int64_t last_time_ = 0;
    std::uint32_t frame_credits_ = 0;
    RefineSchedule schedule_;
};

}  // namespace bv::media
