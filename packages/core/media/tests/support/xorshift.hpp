#pragma once
// A small fast generator of repeatable pseudo-random test content.

#include <cstdint>

namespace bv::media::testing {

struct XorShift {
    std::uint32_t state;
    std::uint32_t operator()() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

}  // namespace bv::media::testing
