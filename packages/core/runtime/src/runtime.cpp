#include <bv/runtime/runtime.hpp>

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace bv::runtime {

namespace {

// The runtime whose worker or pool thread this is.
thread_local const Runtime* owner = nullptr;

// Names each pool thread as the workers are named and marks it as the
// runtime's. The pool's work (key stretching, the resolver, joins) is slow by
// nature; the workers' is not. On a busy machine the pool's threads yield the
// CPU to the workers, so that a burst of logins does not delay the sessions.
// Each of the tasks holds its thread until all have started, so every thread
// gets one.
void prepare_pool(const Runtime* runtime, boost::asio::thread_pool& pool, int threads) {
    constexpr int pool_nice = 10;
    // Shared: a task may still be leaving its wait when this call returns.
    auto started = std::make_shared<std::latch>(threads);
    for (int i = 0; i < threads; ++i) {
        boost::asio::post(pool, [started, runtime] {
            owner = runtime;
            pthread_setname_np(pthread_self(), Runtime::worker_name);
            // Per thread on Linux; a failure leaves the thread as it was.
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), pool_nice);
            started->arrive_and_wait();
        });
    }
    started->wait();
}

// The blocking steps awaited from one execution context. Shared with the
// pool runs, which may outlast the context.
struct StepBook {
    std::mutex m;
    std::condition_variable idle;
    bool closed = false;
    int running = 0;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<detail::BlockingStep>> waiting;
};

class StepService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit StepService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), book(std::make_shared<StepBook>()) {}

    const std::shared_ptr<StepBook> book;

private:
    // Runs before the context's scheduler shuts down (services end in the
    // reverse order of their start), so the results of running steps are
    // queued there and destroyed with its other pending work.
    void shutdown() override {
        std::unordered_map<std::uint64_t, std::unique_ptr<detail::BlockingStep>> unstarted;
        {
            std::unique_lock lock(book->m);
            book->closed = true;
            unstarted.swap(book->waiting);
            book->idle.wait(lock, [&] { return book->running == 0; });
        }
    }
};

void run_waiting(const std::shared_ptr<StepBook>& book, std::uint64_t key) {
    std::unique_ptr<detail::BlockingStep> step;
    {
        std::lock_guard lock(book->m);
        auto it = book->waiting.find(key);
        if (it == book->waiting.end()) return;  // its context has shut down
        step = std::move(it->second);
        book->waiting.erase(it);
        ++book->running;
    }
    struct Done {
        StepBook& book;
        ~Done() {
            // Notified under the lock: the waiter goes on only after this
            // thread has let the book go.
            std::lock_guard lock(book.m);
            if (--book.running == 0) book.idle.notify_all();
        }
    } done{*book};
    auto* raw = step.get();
    raw->run_and_hand_back(std::move(step));
}

}  // namespace

void detail::start_blocking(boost::asio::execution_context& awaiter, boost::asio::thread_pool::executor_type pool,
                            std::unique_ptr<BlockingStep> step) {
    auto book = boost::asio::use_service<StepService>(awaiter).book;
    std::uint64_t key = 0;
    {
        std::lock_guard lock(book->m);
        // A context that has shut down runs nothing more: the step goes with it.
        if (book->closed) return;
        key = book->next++;
        book->waiting.emplace(key, std::move(step));
    }
    boost::asio::post(pool, [book = std::move(book), key] { run_waiting(book, key); });
}

// The io_context's concurrency hint is 1 although two workers run it: the
// hint only chooses Asio's scheduling, and any hint but its "unsafe" ones
// keeps every lock. With it, what a worker posts runs on that worker once
// the current handler returns, and a worker that takes a handler with more
// queued behind it does not wake the other to share them. The other worker
// takes up what comes from outside the workers (other threads, the blocking
// pool) while the first is busy. Waking an idle worker, and moving a task's
// buffers to its core, cost more than the handlers it would share: measured
// with both ends in two processes, a bulk QUIC stream took about 0.6x the
// CPU per GB at 1.3x the rate, and a TCP session about 0.93x the CPU.
Runtime::Runtime()
    : io_(1), pool_(blocking_threads), work_(boost::asio::make_work_guard(io_)) {
    try {
        prepare_pool(this, pool_, blocking_threads);
        workers_.reserve(worker_threads);
        for (int i = 0; i < worker_threads; ++i) {
            workers_.emplace_back([this] {
                owner = this;
                pthread_setname_np(pthread_self(), worker_name);
                io_.run();
            });
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
}

bool Runtime::owns_this_thread() const { return owner == this; }

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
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
