#include <bv/runtime/runtime.hpp>

#include <malloc.h>
#include <pthread.h>

namespace bv::runtime {

namespace {

// Sessions allocate and free buffers of tens of kilobytes (messages, TLS
// records) at gigabytes per second. glibc by default gives the top of a heap
// back to the system as soon as 128 KiB lie free there, so the next
// allocation faults every page in again: hundreds of thousands of page
// faults per gigabyte, which on a host where faults are slow cost more than
// the session's own work. Up to 16 MiB free per heap is kept instead.
void keep_free_heap_memory() {
#if defined(__GLIBC__)
    constexpr int kept_bytes = 16 << 20;
    mallopt(M_TRIM_THRESHOLD, kept_bytes);
#endif
}

}  // namespace

Runtime::Runtime()
    : io_(worker_threads), pool_(blocking_threads), work_(boost::asio::make_work_guard(io_)) {
    keep_free_heap_memory();
    workers_.reserve(worker_threads);
    for (int i = 0; i < worker_threads; ++i) {
        workers_.emplace_back([this] {
            pthread_setname_np(pthread_self(), worker_name);
            io_.run();
        });
    }
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    pool_.stop();
    pool_.join();
    io_.shutdown();
    pool_.shutdown();
}

Runtime& shared_runtime() {
    // Deliberately leaked: worker threads may still be running at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

}  // namespace bv::runtime
