#include <algorithm>
#include <bv/net/rate_control.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

namespace bv::net {

using std::chrono::nanoseconds;
using namespace rate;

namespace {

[[noreturn]] void stop_program(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

// Time from `from` to `now`, zero if the clock went backwards.
nanoseconds elapsed(Instant from, Instant now) {
    return std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(now - from));
}

void add_blocked(RateController& rc, nanoseconds more) {
    nanoseconds::rep sum = 0;
    if (__builtin_add_overflow(rc.blocked.count(), more.count(), &sum))
        stop_program("overflow when adding durations");
    rc.blocked = nanoseconds(sum);
}

std::uint32_t to_u32(double value) {
    constexpr double top = double(std::numeric_limits<std::uint32_t>::max());
    if (!(value > 0)) return 0;
    if (value >= top) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(value);
}

void fall(RateController& rc) {
    rc.target = std::max(rc.min, to_u32(std::floor(double(rc.target) * fall_factor)));
}
void rise(RateController& rc) {
    rc.target = std::min(rc.max, to_u32(std::ceil(double(rc.target) * rise_factor)));
}

void evaluate_window(RateController& rc, Instant now, nanoseconds length) {
    // The rest of a blocked interval in progress counts in the next window.
    if (rc.blocked_since) {
        add_blocked(rc, elapsed(*rc.blocked_since, now));
        rc.blocked_since = now;
    }

    const std::optional<nanoseconds> window_minimum = std::exchange(rc.window_minimum, std::nullopt);
    if (window_minimum) {
        rc.minima.push_back(*window_minimum);
        if (rc.minima.size() > minima_kept) rc.minima.erase(rc.minima.begin());
    }
    std::optional<nanoseconds> baseline;
    if (!rc.minima.empty()) baseline = *std::ranges::min_element(rc.minima);

    std::optional<nanoseconds> median;
    if (!rc.delays.empty()) {
        std::ranges::sort(rc.delays);
        median = rc.delays[rc.delays.size() / 2];
        rc.delays.clear();
    }

    const std::uint64_t bytes = std::exchange(rc.bytes, 0);
    const nanoseconds blocked = std::exchange(rc.blocked, nanoseconds::zero());
    rc.window_start = now;

    if (!median || !baseline) return;  // no samples: nothing to judge by
    const nanoseconds queueing = std::max(nanoseconds::zero(), *median - *baseline);
    const bool standing_queue = window_minimum && *window_minimum - *baseline > standing_queue_margin;
    const double seconds = std::chrono::duration<double>(length).count();
    const double blocked_fraction = std::chrono::duration<double>(blocked).count() / seconds;
    const double rate_kbps = double(bytes) * 8.0 / seconds / 1000.0;
    const bool congested = standing_queue && blocked_fraction > congested_blocked_fraction;
    const bool rate_reached = rate_kbps >= rate_share * double(rc.target);

    if (queueing > fall_delay)
        fall(rc);
    else if (congested && rate_reached)
        fall(rc);
    else if (queueing <= rise_delay && rate_reached)
        rise(rc);
}

}  // namespace

RateController new_rate_controller(std::uint32_t initial, std::uint32_t min, std::uint32_t max, Instant now) {
    if (min > max) stop_program("min > max. min = " + std::to_string(min) + ", max = " + std::to_string(max));
    RateController rc;
    rc.minima.reserve(minima_kept + 1);
    rc.last_commit = now;
    rc.window_start = now;
    rc.target = rc.committed = std::clamp(initial, min, max);
    rc.min = min;
    rc.max = max;
    return rc;
}

void push_frame_sample(RateController& rc, nanoseconds delay, std::uint64_t bytes) {
    rc.delays.push_back(delay);
    rc.bytes += bytes;
    if (!rc.window_minimum || delay < *rc.window_minimum) rc.window_minimum = delay;
}

void rate_controller_pause(RateController& rc, bool blocked, Instant now) {
    if (blocked) {
        if (!rc.blocked_since) rc.blocked_since = now;
    } else if (rc.blocked_since) {
        add_blocked(rc, elapsed(*rc.blocked_since, now));
        rc.blocked_since.reset();
    }
}

RateDecision rate_controller_update(RateController& rc, Instant now) {
    const auto length = std::chrono::duration_cast<nanoseconds>(now - rc.window_start);
    if (length >= min_window) evaluate_window(rc, now, length);

    const std::uint32_t t = rc.target;
    const std::uint32_t k = rc.committed;
    const double change = t > k ? double(t - k) : double(k - t);
    const bool worth = t != k && change >= min_commit_change * double(k);
    const bool large_fall = double(t) < rate_share * double(k);
    const bool spaced =
        std::chrono::duration_cast<std::chrono::seconds>(elapsed(rc.last_commit, now)) >= commit_spacing;
    if (worth && (large_fall || spaced)) {
        rc.committed = t;
        rc.last_commit = now;
        return {.commit = true, .target = t};
    }
    return {.commit = false, .target = t};
}

}  // namespace bv::net
