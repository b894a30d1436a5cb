#include <bv/runtime/runtime.hpp>

#include <pthread.h>

namespace bv::runtime {

Runtime::Runtime()
    : io_(worker_threads), pool_(blocking_threads), work_(boost::asio::make_work_guard(io_)) {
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
