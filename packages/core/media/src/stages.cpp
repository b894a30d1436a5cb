#include "bv/media/stages.hpp"

#include <ctime>

namespace bv::media::detail {

std::int64_t stage_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace bv::media::detail
