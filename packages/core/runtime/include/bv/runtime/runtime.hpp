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
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

namespace bv::runtime {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;

namespace detail {

// One blocking step: its function, and the awaiter's handler that gets the
// result on the awaiter's own executor.
struct BlockingStep {
    virtual ~BlockingStep() = default;
    // On a pool thread: runs the function and posts the result, with the
    // step itself, to the awaiter's executor.
    virtual void run_and_hand_back(std::unique_ptr<BlockingStep> self) = 0;
};

// The awaiter's context may be gone as soon as its result is back (the shared
// pool outlives every other runtime), and a post still signals the context
// after the result became visible there. So each awaiting context keeps a
// record of its steps: one that has not started when the context shuts down
// is destroyed with the context's other pending work, and the shutdown waits
// for the steps that are running until their hand-back post has returned.
// Defined in runtime.cpp.
void start_blocking(boost::asio::execution_context& awaiter, boost::asio::thread_pool::executor_type pool,
                    std::unique_ptr<BlockingStep> step);

template <typename Handler, typename F>
struct BlockingStepOf final : BlockingStep {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

    BlockingStepOf(Handler h, F f)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)),
          fn(std::move(f)) {}

    void run_and_hand_back(std::unique_ptr<BlockingStep> self) override {
        try {
            if constexpr (std::is_void_v<R>) {
                (*fn)();
            } else {
                value.emplace((*fn)());
            }
        } catch (...) {
            error = std::current_exception();
        }
        // The captures belong to the awaiter's side: drop them before the
        // result goes back.
        fn.reset();
        auto home = boost::asio::get_associated_executor(handler);
        boost::asio::post(home, [self = std::move(self)]() mutable { static_cast<BlockingStepOf&>(*self).complete(); });
    }

    void complete() {
        if constexpr (std::is_void_v<R>) {
            std::move(handler)(error);
        } else {
            std::move(handler)(error, std::move(value));
        }
    }

    Handler handler;
    // Keeps the awaiter's context running until the result is back.
    boost::asio::any_io_executor work;
    std::optional<F> fn;
    std::exception_ptr error;
    Value value;
};

struct StartBlocking {
    boost::asio::thread_pool::executor_type pool;

    template <typename Handler, typename F>
    void operator()(Handler&& handler, F&& fn) const {
        using Step = BlockingStepOf<std::decay_t<Handler>, std::decay_t<F>>;
        auto& awaiter = boost::asio::query(boost::asio::get_associated_executor(handler), boost::asio::execution::context);
        start_blocking(awaiter, pool, std::make_unique<Step>(std::forward<Handler>(handler), std::forward<F>(fn)));
    }
};

template <typename F>
awaitable<std::invoke_result_t<F&>> run_blocking_on(boost::asio::thread_pool::executor_type pool, F fn) {
    using R = std::invoke_result_t<F&>;
    // The awaiter's cancellation is not passed on: a running function cannot
    // be stopped. The awaiter sees its cancellation at its next await instead.
    auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    const StartBlocking start{pool};
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::async_initiate<decltype(token), void(std::exception_ptr)>(start, token, std::move(fn));
    } else {
        std::optional<R> value =
            co_await boost::asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(
                start, token, std::move(fn));
        co_return std::move(*value);
    }
}

}  // namespace detail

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
    // destroyed without running further. A blocking step that one of its
    // tasks awaits on another runtime's pool and that is running is waited
    // for, one that has not started is dropped.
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
    // The call is not cancellable: it completes when fn returns. When the
    // caller's context shuts down first, a step that has not started is
    // destroyed with it, and the shutdown waits for one that is running.
    //
    // GCC 12 destroys twice a closure or braced aggregate that is built
    // inside a co_await expression and owns something (a captured string or
    // shared pointer): name it first, then `co_await run_blocking(std::move(f))`.
    template <typename F>
    awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
        return detail::run_blocking_on(pool_.get_executor(), std::move(fn));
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
