/*
 * Reads the system clock as whole Unix seconds; a clock set before 1970 gives 0, where a plain
 * cast would wrap to a huge value.
 */
#include <bv/session/clock.hpp>

namespace bv::session {

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace bv::session
