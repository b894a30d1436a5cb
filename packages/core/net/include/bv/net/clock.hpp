#pragma once
// The monotonic instant of every deadline, rate and timestamp in the core;
// the pure calculations take it from their caller.

#include <chrono>

namespace bv::net {

using Instant = std::chrono::steady_clock::time_point;

}  // namespace bv::net
