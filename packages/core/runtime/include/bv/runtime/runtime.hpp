#pragma once
// The async runtime of the core library: one io_context served by two worker
// threads for all network work, and a separate pool for slow or blocking
// calls so that they never hold up a worker.
// It changes no process-wide setting: the allocator's are the program's
// (see heap.hpp).
//
// Thread safety: every member of Runtime may be called from any thread.
// Coroutines spawned on executor() may run on either worker at the same time;
// code that shares state between coroutines either spawns them on one strand
// (make_strand()) or guards the state with a lock. Runtime::spawn and
// TaskGroup give every task its own strand, so the branches of a first_of
// inside one task never run in parallel with each other. What a worker posts
// runs on that same worker once its current handler returns; the other
// worker takes up work that comes from outside the workers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bv::runtime {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;

class Runtime {
public:
    static constexpr int worker_threads = 2;
    static constexpr int blocking_threads = 4;
    // Name of the worker and pool threads as the system shows them.
    static constexpr const char* worker_name = "belvantor-core";

    // Throws std::system_error when a thread cannot start; the threads
    // started by then are stopped and joined first.
    Runtime();
    // Stops both thread sets and joins them; tasks still pending are
    // destroyed without running further.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    // A new strand on the workers: handlers on it never run concurrently.
    Executor make_strand() { return boost::asio::make_strand(io_.get_executor()); }
    boost::asio::thread_pool& blocking_pool() { return pool_; }
    // Whether the calling thread is one of this runtime's workers or pool
    // threads, where waiting for the runtime's work could wait for itself.
    bool owns_this_thread() const;

    // Starts a task on its own strand and forgets it. An exception that ends
    // the task is dropped with it.
    void spawn(awaitable<void> task) {
        boost::asio::co_spawn(make_strand(), std::move(task), boost::asio::detached);
    }

    // Runs fn() on the blocking pool and resumes the caller on its own
    // executor with the result (an exception thrown by fn is rethrown there).
    // The call is not cancellable: it completes when fn returns.
    //
    // GCC 12 destroys twice a closure or braced aggregate that is built
    // inside a co_await expression and owns something (a captured string or
    // shared pointer): name it first, then `co_await run_blocking(std::move(f))`.
    template <typename F>
    awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
        using R = std::invoke_result_t<F&>;
        // The function-object form keeps fn alive inside the spawned frame.
        // The awaiter's cancellation is not passed on: a running function
        // cannot be stopped, and Asio's spawned frame would rethrow the
        // cancellation on the pool thread once the function returned. The
        // awaiter sees its cancellation at its next await instead.
        return boost::asio::co_spawn(
            pool_.get_executor(),
            [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); },
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    }

    // Runs a task on a new strand and blocks the calling thread until it
    // ends. For callers outside the runtime (exported entry points, tests);
    // calling it from a worker thread can deadlock (owns_this_thread() tells).
    template <typename T>
    T block_on(awaitable<T> task) {
        return boost::asio::co_spawn(make_strand(), std::move(task), boost::asio::use_future).get();
    }

private:
    void stop_and_join();

    // Exposes the protected shutdown so pending handlers of both contexts
    // are destroyed while both are still alive (they can refer to each other).
    struct Io : boost::asio::io_context {
        using boost::asio::io_context::io_context;
        using boost::asio::execution_context::shutdown;
    };
    struct Pool : boost::asio::thread_pool {
        using boost::asio::thread_pool::thread_pool;
        using boost::asio::execution_context::shutdown;
    };

    Io io_;
    Pool pool_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

// The process-wide runtime, built on first use and never torn down.
Runtime& shared_runtime();

// run_blocking on the shared runtime's pool.
template <typename F>
awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    return shared_runtime().run_blocking(std::move(fn));
}

}  // namespace bv::runtime
