#include "bv/app/last_seen.hpp"

namespace bv::app {

TextKey last_seen(std::int64_t seen, std::int64_t now) {
    if (seen == 0) return {"time.never", {}};
    // Both come from outside (a server's record, the clock): keep the
    // difference from overflowing.
    const std::int64_t diff = (seen < 0 && now > INT64_MAX + seen) ? INT64_MAX
                              : (seen > 0 && now < INT64_MIN + seen) ? INT64_MIN
                                                                     : now - seen;
    const std::int64_t minutes = diff / 60, hours = minutes / 60, days = hours / 24;
    if (minutes < 1) return {"time.now", {}};
    if (hours < 1) return {"time.minutes", {{"n", std::to_string(minutes)}}};
    if (days >= 1) return {"time.days", {{"n", std::to_string(days)}}};
    return {"time.hours", {{"n", std::to_string(hours)}}};
}

}  // namespace bv::app
