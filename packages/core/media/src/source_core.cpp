#include "bv/media/source_core.hpp"

#include <algorithm>
#include <cstdlib>

namespace bv::media {

SourceSettings SourceSettings::from_env() {
    return from_env([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

SourceSettings SourceSettings::from_env(const Env& env) {
    SourceSettings s;
    s.refine = env("BV_REFINE") != "0";
    auto rc = env("BV_RC");
    s.rate_control = rate_control_from(rc ? std::optional<std::string_view>(*rc) : std::nullopt);
    s.debug_bitrate = env("BV_DEBUG_BITRATE").has_value();
    return s;
}

std::optional<std::chrono::milliseconds> RefineSchedule::slot_offset(unsigned index) {
    static constexpr int first[] = {35, 50, 70, 95, 120, 150};
    long ms = index < 6 ? first[index] : 150 + 250L * (long(index) - 5);
    if (ms >= 2000) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

bool RefineSchedule::due(std::chrono::nanoseconds now) {
    if (!start_) return false;
    auto offset = slot_offset(index_);
    if (!offset || now < *start_ + *offset) return false;
    while (true) {
        auto o = slot_offset(index_);
        if (!o || now < *start_ + *o) break;
        ++index_;
    }
    return true;
}

std::int64_t refine_duration(std::int64_t since_last, std::int64_t frame_duration) {
    // Below 4 frames per second one frame outlasts the upper bound; the frame wins.
    return std::max(frame_duration, std::min<std::int64_t>(since_last, 2'500'000));
}

void PendingCaptures::add(std::int64_t sample_time, PendingCapture c) {
    map_[sample_time] = c;
    while (map_.size() > cap) map_.erase(map_.begin());
}

std::optional<PendingCapture> PendingCaptures::take(std::int64_t sample_time) {
    auto it = map_.find(sample_time);
    std::optional<PendingCapture> found;
    if (it != map_.end()) found = it->second;
    map_.erase(map_.begin(), map_.upper_bound(sample_time));
    return found;
}

SourcePacer::SourcePacer(std::int64_t start, std::int64_t freq, std::uint32_t fps, bool refine)
    : start_(start),
      freq_(std::max<std::int64_t>(freq, 1)),
      interval_(freq_ / std::max(fps, 1u)),
      frame_duration_(10'000'000 / std::max(fps, 1u)),
      base_(start),
      refine_(refine) {}

std::int64_t SourcePacer::wait_before_capture(std::int64_t now, std::uint32_t input_credits) const {
    if (input_credits == 0 || frame_credits_ == 0) return 100'000;
    std::int64_t gate = base_ - interval_ / 4;
    if (now < gate) return std::int64_t((__int128(gate - now) * 1'000'000) / freq_);
    return 0;
}

std::chrono::nanoseconds SourcePacer::since_start(std::int64_t t) const {
    return std::chrono::nanoseconds(std::int64_t(__int128(t - start_) * 1'000'000'000 / freq_));
}

std::int64_t SourcePacer::sample_time(std::int64_t t) const {
    return std::int64_t(__int128(t - start_) * 10'000'000 / freq_);
}

std::uint64_t SourcePacer::time_us(std::int64_t t) const {
    return std::uint64_t(__int128(t - start_) * 1'000'000 / freq_);
}

std::optional<SourcePacer::Sample> SourcePacer::plan(std::int64_t t, bool new_picture) {
    bool repeat = !new_picture && refine_ && have_picture_ && schedule_.due(since_start(t));
    if (!new_picture && !repeat) return std::nullopt;
    Sample s;
    s.time = sample_time(t);
    s.repeat = repeat;
    s.duration = new_picture ? frame_duration_ : refine_duration(s.time - last_time_, frame_duration_);
    return s;
}

void SourcePacer::submitted(std::int64_t t, const Sample& s) {
    if (frame_credits_ > 0) --frame_credits_;
    base_ = std::max(base_ + interval_, t - interval_);
    if (!s.repeat) {
        have_picture_ = true;
        schedule_.restart(since_start(t));
    }
    last_time_ = s.time;
}

}  // namespace bv::media
