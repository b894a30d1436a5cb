#pragma once
// Process-wide allocator settings, for programs to choose. The library never
// changes them itself: it may live inside a process (a GUI) whose owner
// decides how its heap behaves.

#include <cstddef>

namespace bv::runtime {

// Keeps up to `bytes` free at the top of each heap instead of handing it back
// to the system. glibc gives it back as soon as 128 KiB lie free there, so a
// program that allocates and frees buffers of tens of kilobytes (messages,
// TLS records) at gigabytes per second faults every page in again on the
// next allocation: hundreds of thousands of page faults per gigabyte, which
// on a host where faults are slow cost more than the session's own work.
// The default suits a process that runs sessions at that rate. Call it once,
// early (before the threads start). False where the allocator has no such
// setting (not glibc, or a sanitizer's allocator).
bool keep_free_heap(std::size_t bytes = std::size_t(16) << 20);

}  // namespace bv::runtime
