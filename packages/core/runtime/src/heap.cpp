/*
 * Raises or lowers glibc's trim threshold, capped at INT_MAX since mallopt takes an int; without
 * glibc it returns false.
 */
#include <bv/runtime/heap.hpp>

#include <algorithm>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bv::runtime {

bool keep_free_heap(std::size_t bytes) {
#if defined(__GLIBC__)
    return mallopt(M_TRIM_THRESHOLD, int(std::min<std::size_t>(bytes, INT_MAX))) == 1;
#else
    (void)bytes;
    return false;
#endif
}

}  // namespace bv::runtime
