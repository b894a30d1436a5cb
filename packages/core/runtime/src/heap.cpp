#include <bv/runtime/heap.hpp>

#include <algorithm>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bv::runtime {

bool keep_free_heap(std::size_t bytes) {
#if defined(__GLIBC__)
    // Setting the trim threshold also stops glibc from raising its mmap
    // threshold as large blocks are freed, which would leave every block of
    // 128 KiB or more to a fresh mapping of its own, faulted in page by page
    // and unmapped again when freed. Blocks up to the same size come from
    // the heap instead (glibc takes at most 32 MiB there).
    const int kept = int(std::min<std::size_t>(bytes, INT_MAX));
    const int mapped_from = std::min(kept, 32 << 20);
    return mallopt(M_TRIM_THRESHOLD, kept) == 1 && mallopt(M_MMAP_THRESHOLD, mapped_from) == 1;
#else
    (void)bytes;
    return false;
#endif
}

}  // namespace bv::runtime
