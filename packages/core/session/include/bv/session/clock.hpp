#pragma once
// The session's two clocks: the monotonic one of deadlines and rates, and
// the wall clock of certificates and records.

#include <bv/net/clock.hpp>

#include <cstdint>

namespace bv::session {

using net::Instant;

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 for a clock that
// reads earlier.
std::uint64_t unix_now();

}  // namespace bv::session
