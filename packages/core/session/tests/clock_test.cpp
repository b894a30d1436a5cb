#include <bv/session/clock.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <cstdint>

using namespace bv::session;

namespace {

std::uint64_t realtime_seconds() {
    // Not time(): glibc reads the coarse clock there, which can trail the
    // precise one by a tick and so be a second behind across a boundary.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::uint64_t(ts.tv_sec);
}

TEST(UnixNow, MatchesTheSystemClockInWholeSeconds) {
    auto before = realtime_seconds();
    auto now = unix_now();
    auto after = realtime_seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
