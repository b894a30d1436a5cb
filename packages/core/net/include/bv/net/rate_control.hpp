#pragma once
// The host's video bitrate controller. A pure calculation: the caller passes
// the current instant into every operation, so windows and commit spacing
// follow whatever clock the caller uses.

#include <bv/net/clock.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace bv::net {


// All bitrates in kbit/s.
struct RateController {
    // Smallest delay of each of the last windows with samples, oldest first;
    // capacity reserved at creation so evaluations do not allocate.
    std::vector<std::chrono::nanoseconds> minima;
    std::vector<std::chrono::nanoseconds> delays;  // acknowledgement delays of the current window
    Instant last_commit;
    std::chrono::nanoseconds blocked{0};  // blocked time counted in the current window
    Instant window_start;
    std::optional<std::chrono::nanoseconds> window_minimum;
    std::optional<Instant> blocked_since;
    std::uint64_t bytes = 0;  // bytes of the frames acknowledged in the current window
    std::uint32_t target = 0;
    std::uint32_t committed = 0;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

// What the caller applies: when commit is set, the encoder gets target.
struct RateDecision {
    bool commit = false;
    std::uint32_t target = 0;
    friend bool operator==(const RateDecision&, const RateDecision&) = default;
};

namespace rate {
inline constexpr std::chrono::nanoseconds min_window = std::chrono::milliseconds(500);
inline constexpr std::size_t minima_kept = 20;
inline constexpr std::chrono::nanoseconds fall_delay = std::chrono::milliseconds(40);
inline constexpr std::chrono::nanoseconds rise_delay = std::chrono::milliseconds(20);
inline constexpr std::chrono::nanoseconds standing_queue_margin = std::chrono::milliseconds(20);
inline constexpr double congested_blocked_fraction = 0.5;
inline constexpr double rate_share = 0.7;
inline constexpr double fall_factor = 0.85;
inline constexpr double rise_factor = 1.08;
inline constexpr double min_commit_change = 0.15;
inline constexpr std::chrono::nanoseconds commit_spacing = std::chrono::seconds(2);
}  // namespace rate

// Target and committed start at initial clamped into [min, max]. min > max
// is a programming error and stops the program.
RateController new_rate_controller(std::uint32_t initial, std::uint32_t min, std::uint32_t max, Instant now);
// One acknowledged frame: its acknowledgement delay and encoded size.
void push_frame_sample(RateController& rc, std::chrono::nanoseconds delay, std::uint64_t bytes);
// The sender became blocked (true) or unblocked (false).
void rate_controller_pause(RateController& rc, bool blocked, Instant now);
// Evaluates the window when it is at least 500 ms long, then decides whether
// the target is worth committing.
RateDecision rate_controller_update(RateController& rc, Instant now);

}  // namespace bv::net
