/*
 * Tests the runtime and the pieces built on it: blocking steps, time limits, one-shot channels,
 * bounded queues, first_of and task groups. Most tests build their own Runtime, start coroutines
 * on it and block the test thread in block_on until the result is back. Where one side has to wait
 * while the other acts, std::async or a plain thread provides the second caller, or an io_context
 * is polled by hand to fix the order. Short sleeps only make the interesting interleaving likely;
 * the expectations hold in the other order too. Waits that could hang are mostly wrapped in
 * with_timeout with the generous limit.
 */
#include <bv/runtime/first_of.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/runtime/timeout.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace bv::runtime;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::string thread_name() {
    // Linux limits a thread name to 16 bytes with its terminating zero; "belvantor-core" has 14
    // characters and fits.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Sleeps far longer than any test runs; ends only by cancellation, which it
// records.
awaitable<void> sleep_forever(std::atomic<int>* cancelled) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // Counted before the rethrow, so the count is in place by the time whoever cancelled sees
        // the operation end. The rethrow keeps the coroutine ending as a cancelled one.
        ++*cancelled;
        throw;
    }
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A cancelled sleep throws past the increment, so the counter shows only the tasks that ran to
// their end.
awaitable<void> count_after(std::chrono::milliseconds d, std::atomic<int>* counter) {
    co_await sleep_for(d);
    ++*counter;
}

// Finishes without suspending, which makes it the operation that beats any timer or sleeper it is
// raced against.
template <typename T>
awaitable<T> value_now(T v) {
    co_return v;
}

// A limit no passing test comes near; it turns a hang into a failure.
constexpr auto generous = 20s;

}  // namespace

TEST(Runtime, BothWorkersCarryTheCoreThreadName) {
    Runtime rt;
    // Each job blocks its thread at the latch, so one thread cannot run both. With a single worker
    // the test would hang here instead of failing an expectation.
    std::latch both(2);
    std::mutex m;
    std::set<std::thread::id> ids;
    std::set<std::string> names;
    std::promise<void> done[2];
    for (auto& d : done) {
        asio::post(rt.executor(), [&] {
            {
                std::lock_guard lock(m);
                ids.insert(std::this_thread::get_id());
                names.insert(thread_name());
            }
            // Holds this worker until the other one has taken the second job.
            both.arrive_and_wait();
            d.set_value();
        });
    }
    // Both promises are set after the sets were filled, so once these waits return the test reads
    // ids and names without the lock.
    for (auto& d : done) d.get_future().wait();
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(names, std::set<std::string>{"belvantor-core"});
}

TEST(Runtime, SharedRuntimeIsBuiltOnceAndNamed) {
    Runtime& a = shared_runtime();
    Runtime& b = shared_runtime();
    EXPECT_EQ(&a, &b);
    auto name = a.block_on([]() -> awaitable<std::string> { co_return thread_name(); }());
    EXPECT_EQ(name, "belvantor-core");
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersOnNamedThreadsAndResumesOnTheCallersStrand) {
    Runtime rt;
    // Made here rather than by block_on, so that the task can ask this very strand whether it is
    // running on it.
    auto strand = asio::make_strand(rt.executor());
    struct Ran {
        std::string name;
        std::thread::id id;
        bool owned = false;
    };
    auto task = [&]() -> awaitable<std::tuple<Ran, std::thread::id, bool>> {
        const auto worker = std::this_thread::get_id();
        // The closure holds only references and owns nothing, so it may be written inside the
        // await; owning closures are named first, as in the test of captures below.
        Ran ran = co_await rt.run_blocking([&] { return Ran{thread_name(), std::this_thread::get_id(), rt.owns_this_thread()}; });
        // The thread may differ from the one recorded at the start, since a strand can move
        // between the two workers. What must hold is the strand, so that is what is asked.
        co_return std::tuple{ran, worker, strand.running_in_this_thread()};
    };
    auto [ran, worker, back_on_strand] = asio::co_spawn(strand, task(), asio::use_future).get();
    // The pool's threads carry the workers' name and count as the runtime's.
    EXPECT_EQ(ran.name, "belvantor-core");
    EXPECT_NE(ran.id, worker);
    EXPECT_TRUE(ran.owned);
    EXPECT_TRUE(back_on_strand);
    EXPECT_FALSE(rt.owns_this_thread());
    // Asked from a worker this time; the step above covered a pool thread and the line before it
    // the test's own thread.
    EXPECT_TRUE(rt.block_on([&]() -> awaitable<bool> { co_return rt.owns_this_thread(); }()));
    // Another runtime's threads are not this one's.
    Runtime other;
    EXPECT_FALSE(other.block_on([&]() -> awaitable<bool> { co_return rt.owns_this_thread(); }()));
}

TEST(Runtime, BlockingWorkOfVoidAndThrowingFunctions) {
    Runtime rt;
    int touched = 0;
    // The closure is a temporary that lives to the end of this statement, and block_on returns
    // only when the coroutine using its captures has ended.
    rt.block_on([&]() -> awaitable<void> { co_await rt.run_blocking([&] { touched = 1; }); }());
    EXPECT_EQ(touched, 1);
    auto caught = rt.block_on([&]() -> awaitable<bool> {
        try {
            // The return type is spelled out to take the path that carries a value. The optional
            // comes back empty beside the exception, which is rethrown at the await before the
            // optional is read.
            co_await rt.run_blocking([]() -> int { throw std::runtime_error("no"); });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

TEST(Runtime, BlockingWorkWhoseAwaiterIsCancelledMeanwhileFinishesAndTheAwaiterEnds) {
    // The function cannot be stopped; the awaiter sees the cancellation once
    // it is back. Nothing may escape onto the pool's thread meanwhile.
    Runtime rt;
    auto strand = asio::make_strand(rt.executor());
    asio::cancellation_signal cancel;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> ran{false};
    auto task = [&]() -> awaitable<void> {
        // This await completes normally even though the task has been cancelled, because
        // run_blocking binds an empty cancellation slot to its wait.
        co_await rt.run_blocking([&] {
            released.wait();
            ran = true;
        });
        // The cancellation shows at this second await. Without it the task would end with no
        // exception and the test would read false from ended.
        co_await asio::post(strand, asio::use_awaitable);
    };
    std::promise<bool> ended;
    asio::co_spawn(strand, task(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       ended.set_value(e != nullptr);
                   }));
    std::this_thread::sleep_for(20ms);  // lets the function start; either order must hold
    // Emitted on the task's strand because a cancellation_signal must not be used from two threads
    // at once. Waiting for the future puts the cancellation before the release, so the step comes
    // back to an awaiter that is already cancelled.
    asio::post(strand, asio::use_future([&] { cancel.emit(asio::cancellation_type::terminal); })).get();
    release.set_value();
    EXPECT_TRUE(ended.get_future().get());
    EXPECT_TRUE(ran);
}

TEST(Runtime, BlockingWorkOwnsItsCapturesWhenNamedBeforeTheAwait) {
    // The named form is the one GCC 12 compiles correctly for owning captures.
    Runtime rt;
    auto length = rt.block_on([&]() -> awaitable<std::size_t> {
        auto measure = [text = std::string(200, 'x'), keep = std::make_shared<int>(7)] {
            return text.size() + std::size_t(*keep);
        };
        co_return co_await rt.run_blocking(std::move(measure));
    }());
    // 200 characters plus the shared 7 make 207; a capture lost or destroyed early on the way to
    // the pool would spoil the sum.
    EXPECT_EQ(length, 207u);
}

// Set while a coroutine frame holds it, cleared when the frame is destroyed.
struct FrameAlive {
    std::atomic<bool>* alive;
    explicit FrameAlive(std::atomic<bool>* a) : alive(a) { *alive = true; }
    ~FrameAlive() { *alive = false; }
};

TEST(Runtime, ARuntimeMayGoWhileItsBlockingStepOnTheSharedPoolFinishes) {
    // The shared pool outlives every other runtime. Whether the result is
    // already back (the runtime goes the moment its task returns) or the step
    // is still running when the runtime goes, the pool thread must not touch
    // the runtime afterwards.
    for (int i = 0; i < 200; ++i) {
        {
            // Held by pointer so that the round can end the runtime at a chosen point with
            // reset().
            auto rt = std::make_unique<Runtime>();
            auto v = rt->block_on([]() -> awaitable<int> {
                auto make = [text = std::string(64, 'x')] { return int(text.size()); };
                co_return co_await run_blocking(std::move(make));
            }());
            // block_on returns as soon as the result is visible, while the pool thread may still
            // be inside the post that delivered it. Many rounds give that narrow overlap a chance
            // to occur.
            rt.reset();
            ASSERT_EQ(v, 64) << "round " << i;
        }
        {
            auto rt = std::make_unique<Runtime>();
            std::atomic<bool> frame_alive{false};
            std::atomic<bool> ran{false};
            std::latch started(1);
            std::atomic<bool> release{false};
            // The pointers are parameters, not captures: parameters are copied into the coroutine
            // frame, while this closure is gone when spawn returns and the task is still running.
            rt->spawn([](std::atomic<bool>* frame, std::latch* started, std::atomic<bool>* release,
                         std::atomic<bool>* ran) -> awaitable<void> {
                // Lives in the frame, so the flag clears both when the task ends by itself and
                // when the runtime destroys it suspended.
                FrameAlive alive(frame);
                auto step = [=] {
                    started->count_down();
                    while (!release->load()) std::this_thread::yield();
                    *ran = true;
                };
                co_await run_blocking(std::move(step));
            }(&frame_alive, &started, &release, &ran));
            // The runtime may go only once the step is running. A step still queued would be
            // dropped, and ran would stay false.
            started.wait();
            // Sometimes the step is done before the runtime goes, sometimes
            // while it goes, sometimes after.
            std::thread releaser([&] {
                // The delay cycles through 0, 500, 1000 and 1500 microseconds; round 6, for
                // instance, waits 500 * 2 = 1000.
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 4)));
                release = true;
            });
            // Blocks until the running step has returned, so the release has to come from another
            // thread; set after this line, it would never be reached.
            rt.reset();
            releaser.join();
            // The runtime waited for the running step; the task ended with
            // the result or was destroyed with the runtime's pending work.
            EXPECT_TRUE(ran) << "round " << i;
            EXPECT_FALSE(frame_alive) << "round " << i;
        }
    }
}

TEST(Runtime, ARuntimeDropsItsBlockingStepThatHasNotStarted) {
    // A step queued behind a busy pool when its runtime goes is destroyed with
    // the runtime and never runs.
    Runtime pool_owner;
    // As many steps as the pool has threads, each spinning until the release, so that a further
    // step can only queue.
    std::latch busy(Runtime::blocking_threads);
    std::atomic<bool> release{false};
    std::vector<std::future<void>> holders;
    for (int i = 0; i < Runtime::blocking_threads; ++i) {
        holders.push_back(asio::co_spawn(pool_owner.executor(), pool_owner.run_blocking([&] {
            busy.count_down();
            while (!release.load()) std::this_thread::yield();
        }), asio::use_future));
    }
    busy.wait();
    std::atomic<bool> frame_alive{false};
    std::atomic<bool> ran{false};
    std::atomic<bool> queued{false};
    {
        // The scope ends this runtime while pool_owner lives on with its pool still full. The
        // queued step is recorded with this runtime's context, not with the pool's, which is why
        // it can be dropped here.
        Runtime rt;
        rt.spawn([](Runtime* pool, std::atomic<bool>* frame, std::atomic<bool>* ran,
                    std::atomic<bool>* queued) -> awaitable<void> {
            FrameAlive alive(frame);
            auto step = [ran] { *ran = true; };
            *queued = true;
            // The flag is set just before the step is queued, yet the order holds: the destructor
            // joins the workers first, so the handler in progress gets as far as this suspension
            // before pending steps are dropped.
            co_await pool->run_blocking(std::move(step));
        }(&pool_owner, &frame_alive, &ran, &queued));
        while (!queued) std::this_thread::yield();
    }
    // Checked before the release: the frame is gone although no pool thread has been free to look
    // at its step.
    EXPECT_FALSE(frame_alive);
    release = true;
    for (auto& h : holders) h.get();
    // The pool's next run finds the step gone.
    pool_owner.block_on(pool_owner.run_blocking([] {}));
    EXPECT_FALSE(ran);
}

TEST(Runtime, SharedBlockingPoolAnswers) {
    // The free run_blocking uses the shared pool, and here the awaiter lives on the shared runtime
    // too.
    auto v = shared_runtime().block_on([]() -> awaitable<int> { co_return co_await run_blocking([] { return 41 + 1; }); }());
    EXPECT_EQ(v, 42);
}

TEST(Timeout, FiresAndCancelsTheOperation) {
    Runtime rt;
    std::atomic<int> cancelled = 0;
    auto r = rt.block_on(with_timeout(20ms, sleep_forever(&cancelled)));
    EXPECT_EQ(r, std::unexpected(TimedOut{}));
    // Read without a further wait, because with_timeout returns only after the cancelled operation
    // has ended.
    EXPECT_EQ(cancelled.load(), 1);
}

TEST(Timeout, PassesTheResultWhenInTime) {
    Runtime rt;
    auto r = rt.block_on(with_timeout(generous, value_now(7)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    // A void operation gives std::expected<void, TimedOut>, so there is only success to check and
    // no value.
    auto v = rt.block_on(with_timeout(generous, sleep_for(1ms)));
    EXPECT_TRUE(v);
}

TEST(OneShot, DeliversTheValueSentLater) {
    Runtime rt;
    auto [tx, rx] = OneShot<int>::make(rt.executor());
    // block_on holds its calling thread, so the receive runs on a second one and leaves the test
    // thread free to send. The lambda is mutable because it owns the receiver it calls.
    auto got = std::async(std::launch::async, [&, r = std::move(rx)]() mutable {
        return rt.block_on(with_timeout(generous, r.receive()));
    });
    std::this_thread::sleep_for(5ms);
    tx.send(5);
    auto r = got.get();
    ASSERT_TRUE(r);
    // The result has two layers: the expected tells whether the limit passed, the optional inside
    // it whether a value came.
    EXPECT_EQ(*r, std::optional<int>(5));
}

TEST(OneShot, DroppedSenderGivesNothing) {
    Runtime rt;
    auto [tx, rx] = OneShot<int>::make(rt.executor());
    { auto gone = std::move(tx); }
    // The sender was moved into a block and destroyed there. The moved-from tx still exists, and
    // must not count as a live sender, or this would run into the limit.
    auto r = rt.block_on(with_timeout(generous, rx.receive()));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
}

TEST(OneShot, SecondReceiveGivesNothing) {
    Runtime rt;
    auto [tx, rx] = OneShot<int>::make(rt.executor());
    tx.send(1);
    // The first value stands: this one neither replaces it nor turns up at the second receive.
    tx.send(2);
    EXPECT_EQ(rt.block_on(rx.receive()), std::optional<int>(1));
    EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);
}

TEST(OneShot, TheSenderSeesTheReceiverGo) {
    Runtime rt;
    auto [tx, rx] = OneShot<int>::make(rt.executor());
    // While the receiver lives, the wait does not end by itself.
    EXPECT_FALSE(rt.block_on(with_timeout(1ms, tx.receiver_gone())));
    // Moving the receiver must not look like its departure; it goes only when the object in the
    // inner block below is destroyed.
    auto moved = std::move(rx);
    auto waiting = std::async(std::launch::async, [&] { return rt.block_on(with_timeout(generous, tx.receiver_gone())); });
    { auto gone = std::move(moved); }
    EXPECT_TRUE(waiting.get());
    // Asked again after the fact: the departure is a lasting state, not an event that only a
    // waiter present at the time can see.
    EXPECT_TRUE(rt.block_on(with_timeout(generous, tx.receiver_gone())));
    tx.send(1);  // nobody to take it: dropped
}

TEST(BoundedQueue, RefusesBeyondCapacityAndWakesAWaitingSender) {
    Runtime rt;
    BoundedQueue<int> q(rt.executor(), 2);
    EXPECT_TRUE(q.try_send(1));
    EXPECT_TRUE(q.try_send(2));
    EXPECT_FALSE(q.try_send(3));
    // A send on a full queue waits, and a receive lets it through.
    auto blocked = rt.block_on(with_timeout(20ms, q.send(3)));
    // The send that gave up must leave nothing behind: the reads below yield 1, 2 and 4 but no 3.
    EXPECT_FALSE(blocked);
    auto sent = std::async(std::launch::async, [&] { return rt.block_on(with_timeout(generous, q.send(4))); });
    // Taking the 1 frees the slot the 4 needs. If the other thread has not yet reached its send,
    // it finds the slot free instead, with the same result.
    EXPECT_EQ(rt.block_on(q.receive()), std::optional<int>(1));
    auto s = sent.get();
    ASSERT_TRUE(s);
    EXPECT_TRUE(*s);
    EXPECT_EQ(q.try_receive(), std::optional<int>(2));
    EXPECT_EQ(q.try_receive(), std::optional<int>(4));
    EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
    Runtime rt;
    BoundedQueue<std::string> q(rt.executor(), 2);
    EXPECT_TRUE(q.try_send("a"));
    EXPECT_TRUE(q.try_send("b"));
    // Closing refuses new values but keeps the two already queued, which are still handed out in
    // order.
    q.close();
    EXPECT_TRUE(q.is_closed());
    EXPECT_FALSE(q.try_send("c"));
    EXPECT_FALSE(rt.block_on(q.send("d")));
    EXPECT_EQ(rt.block_on(q.receive()), std::optional<std::string>("a"));
    EXPECT_EQ(q.try_receive(), std::optional<std::string>("b"));
    EXPECT_EQ(rt.block_on(q.receive()), std::nullopt);
    // The end repeats: a further receive on the closed, drained queue returns empty again instead
    // of waiting.
    EXPECT_EQ(rt.block_on(q.receive()), std::nullopt);
    EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(BoundedQueue, DiscardRefusesAWaitingSenderAndDropsTheQueue) {
    Runtime rt;
    BoundedQueue<int> q(rt.executor(), 1);
    EXPECT_TRUE(q.try_send(1));
    auto sent = std::async(std::launch::async, [&] { return rt.block_on(with_timeout(generous, q.send(2))); });
    // Gives the sender time to start waiting. A sender that comes later is refused as well, so the
    // expected false does not hang on the timing.
    std::this_thread::sleep_for(5ms);
    q.discard();
    auto s = sent.get();
    ASSERT_TRUE(s);
    EXPECT_FALSE(*s);
    EXPECT_FALSE(q.try_send(3));
    // Unlike after close(), the queued 1 is gone, and the receive reports the end at once.
    EXPECT_EQ(rt.block_on(q.receive()), std::nullopt);
}

TEST(BoundedQueue, CloseLetsAWaitingSenderThrough) {
    // One thread polled by hand, so the sender is surely waiting at close().
    asio::io_context io;
    BoundedQueue<int> q(io.get_executor(), 1);
    EXPECT_TRUE(q.try_send(1));
    auto sent = asio::co_spawn(io, q.send(2), asio::use_future);
    // poll() runs what is ready and returns without blocking, which takes the sender as far as its
    // wait on the full queue.
    io.poll();
    // A zero wait that times out proves that the send has not completed yet, which the rest of the
    // test relies on.
    ASSERT_EQ(sent.wait_for(0s), std::future_status::timeout);
    q.close();
    // Three receives for two values: the queued 1, the 2 whose sender was waiting at the close,
    // then the empty result that marks the end.
    auto take_three = [](BoundedQueue<int>& q) -> awaitable<std::vector<std::optional<int>>> {
        std::vector<std::optional<int>> out;
        for (int i = 0; i < 3; ++i) out.push_back(co_await q.receive());
        co_return out;
    };
    auto received = asio::co_spawn(io, take_three(q), asio::use_future);
    // Returns when both coroutines have finished and no work is left, so the futures below are
    // ready.
    io.run();
    EXPECT_EQ(received.get(), (std::vector<std::optional<int>>{1, 2, std::nullopt}));
    EXPECT_TRUE(sent.get());
}

TEST(BoundedQueue, CloseWakesAWaitingReceiver) {
    Runtime rt;
    BoundedQueue<int> q(rt.executor(), 4);
    auto got = std::async(std::launch::async, [&] { return rt.block_on(with_timeout(generous, q.receive())); });
    std::this_thread::sleep_for(5ms);
    q.close();
    auto r = got.get();
    ASSERT_TRUE(r);
    // An empty optional inside a successful expected: the receiver was woken by the close, not by
    // the time limit.
    EXPECT_EQ(*r, std::nullopt);
}

TEST(BoundedQueue, TryPushKeepsTheValueWhenRefused) {
    asio::io_context io;
    BoundedQueue<std::string> q(io.get_executor(), 1);
    // A receiver already waiting takes the value straight away.
    auto got = asio::co_spawn(io, q.receive(), asio::use_future);
    // The first poll parks the receiver, the one after the push resumes it with the value.
    io.poll();
    std::string first = "first";
    EXPECT_TRUE(q.try_push(first));
    io.poll();
    EXPECT_EQ(got.get(), std::optional<std::string>("first"));

    std::string second = "second", third = "third";
    // The waiting receiver took the first value, so the single slot is free for this one and full
    // for the next.
    EXPECT_TRUE(q.try_push(second));
    EXPECT_FALSE(q.try_push(third));  // full
    // The value is passed by reference and moved from only on success, so a caller can try again
    // with the same object.
    EXPECT_EQ(third, "third");
    q.close();
    std::string fourth = "fourth";
    EXPECT_FALSE(q.try_push(fourth));  // closed
    EXPECT_EQ(fourth, "fourth");
    EXPECT_EQ(q.try_receive(), std::optional<std::string>("second"));
    EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(BoundedQueue, CancelledReceiveLeavesTheQueueUsable) {
    Runtime rt;
    BoundedQueue<int> q(rt.executor(), 1);
    EXPECT_FALSE(rt.block_on(with_timeout(10ms, q.receive())));
    // If the cancelled receive were still registered as waiting, the 9 would go to it and the next
    // line would hang.
    EXPECT_TRUE(q.try_send(9));
    EXPECT_EQ(rt.block_on(q.receive()), std::optional<int>(9));
}

TEST(BoundedQueue, ManyProducersLoseNothing) {
    Runtime rt;
    // Shared, because each producer's frame holds the queue for as long as it is sending.
    auto q = std::make_shared<BoundedQueue<int>>(rt.executor(), 3);
    constexpr int producers = 4, each = 200;
    for (int p = 0; p < producers; ++p)
        rt.spawn([](std::shared_ptr<BoundedQueue<int>> q, int p) -> awaitable<void> {
            // Each producer has its own range of numbers: item 5 of producer 2 is 2 * 200 + 5 =
            // 405. With room for 3 values, the producers often have to wait.
            for (int i = 0; i < each; ++i) co_await q->send(p * each + i);
        }(q, p));
    auto sum = rt.block_on(with_timeout(generous, [](std::shared_ptr<BoundedQueue<int>> q) -> awaitable<long> {
        long total = 0;
        // The optional is read unchecked since nobody closes this queue; a lost value would show
        // as a wait that hits the limit.
        for (int i = 0; i < producers * each; ++i) total += *co_await q->receive();
        co_return total;
    }(q)));
    ASSERT_TRUE(sum);
    constexpr long n = producers * each;
    // The order between producers is open, so only the sum is compared: the values 0 to 799 add up
    // to 800 * 799 / 2 = 319600.
    EXPECT_EQ(*sum, n * (n - 1) / 2);
}

namespace {
int thread_count() {
    int n = 0;
    // Linux lists one directory per thread of the process here.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) n += task.is_directory();
    return n;
}
}  // namespace

// A plain thread (a decoder's) waits on the queues in both directions. Its
// waits complete on the runtime: no other pool of threads starts for them.
TEST(BoundedQueue, BlockingWaitsOfAPlainThreadStartNoOtherThreads) {
    Runtime rt;
    auto in = std::make_shared<BoundedQueue<int>>(rt.executor(), 1);
    auto out = std::make_shared<BoundedQueue<int>>(rt.executor(), 1);
    // Taken when the runtime's constructor has started its workers and pool threads, but before
    // the plain thread exists, so an equal count at the end means that the waits added none.
    const int before = thread_count();
    std::vector<int> got;
    std::thread plain([&] {
        // The loop ends when the closed queue is drained and returns an empty optional.
        while (auto value = in->receive_blocking()) {
            got.push_back(*value);
            if (!out->send_blocking(*value * 10)) break;
        }
    });
    auto answers = rt.block_on(with_timeout(generous, [](auto in, auto out) -> awaitable<std::vector<int>> {
        std::vector<int> answers;
        for (int i = 1; i <= 20; ++i) {
            co_await in->send(i);
            // Let the plain thread's send wait on a full queue now and then.
            if (i % 4 == 0) co_await boost::asio::steady_timer(co_await boost::asio::this_coro::executor, 5ms).async_wait(boost::asio::use_awaitable);
            answers.push_back(*co_await out->receive());
        }
        // Lets the plain thread out of its receive; the join below depends on it.
        in->close();
        co_return answers;
    }(in, out)));
    plain.join();
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->size(), 20u);
    // The last input is 20 and the thread answers with ten times the value, hence 200.
    EXPECT_EQ(answers->back(), 200);
    EXPECT_EQ(got.size(), 20u);
    // The plain thread itself has gone again.
    EXPECT_EQ(thread_count(), before);
    // Closed: a sender gets false, without waiting.
    EXPECT_FALSE(in->send_blocking(1));
}

// Two tasks hand a value back and forth through two queues: each receiver
// is resumed on the worker that handed the value over, so after the first
// round the exchange never changes threads.
TEST(BoundedQueue, AReceiverIsResumedOnTheSendersWorker) {
    Runtime rt;
    auto there = std::make_shared<BoundedQueue<std::thread::id>>(rt.executor(), 1);
    auto back = std::make_shared<BoundedQueue<std::thread::id>>(rt.executor(), 1);
    constexpr int rounds = 50;
    rt.spawn([](auto there, auto back) -> awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
            auto sent_from = co_await there->receive();
            if (!sent_from) co_return;
            // Cannot find the queue full: the other task sends its next value only after taking
            // this answer, so one slot is enough in both directions.
            EXPECT_TRUE(back->try_send(std::this_thread::get_id()));
        }
    }(there, back));
    auto mismatches = rt.block_on(with_timeout(generous, [](auto there, auto back) -> awaitable<int> {
        int mismatches = 0;
        for (int i = 0; i < rounds; ++i) {
            const auto from = std::this_thread::get_id();
            // EXPECT, not ASSERT, inside coroutines: a failing ASSERT executes a plain return,
            // which a coroutine may not contain.
            EXPECT_TRUE(there->try_send(from));
            auto answered_on = co_await back->receive();
            // The first round may meet a receiver that was not waiting yet.
            if (i > 0 && (!answered_on || *answered_on != from || std::this_thread::get_id() != from)) ++mismatches;
        }
        co_return mismatches;
    }(there, back)));
    ASSERT_TRUE(mismatches);
    EXPECT_EQ(*mismatches, 0);
}

TEST(FirstOf, TheFirstToFinishWinsAndTheOthersAreCancelled) {
    Runtime rt;
    std::atomic<int> cancelled = 0;
    auto r = rt.block_on([&]() -> awaitable<std::size_t> {
        // The winner stands between two sleepers, so its index 1 cannot be confused with a default
        // of 0, and branches on both sides of it have to be cancelled.
        auto v = co_await first_of(sleep_forever(&cancelled), value_now(std::string("x")), sleep_forever(&cancelled));
        EXPECT_EQ(std::get<1>(v), "x");
        co_return v.index();
    }());
    EXPECT_EQ(r, 1u);
    // Both sleepers have already recorded their cancellation, so first_of does not return ahead of
    // its losing branches.
    EXPECT_EQ(cancelled.load(), 2);
}

TEST(FirstOf, QueueAgainstOneShot) {
    Runtime rt;
    BoundedQueue<int> q(rt.executor(), 1);
    auto [tx, rx] = OneShot<bool>::make(rt.executor());
    tx.send(true);
    // The queue is empty and the one-shot already holds its value, so only the second branch can
    // finish.
    auto v = rt.block_on(first_of(q.receive(), rx.receive()));
    ASSERT_EQ(v.index(), 1u);
    EXPECT_EQ(std::get<1>(v), std::optional<bool>(true));
    // The cancelled receive took nothing from the queue.
    EXPECT_TRUE(q.try_send(3));
    EXPECT_EQ(q.try_receive(), std::optional<int>(3));
}

TEST(TaskGroup, AbortEndsEveryTaskAndEmptiesTheGroup) {
    Runtime rt;
    TaskGroup group(rt.executor());
    std::atomic<int> cancelled = 0;
    std::atomic<int> started = 0;
    for (int i = 0; i < 3; ++i)
        group.spawn([](std::atomic<int>* started, std::atomic<int>* cancelled) -> awaitable<void> {
            ++*started;
            co_await sleep_forever(cancelled);
        }(&started, &cancelled));
    // Tasks count from the moment spawn returns, whether or not a worker has started them, so no
    // wait is needed here.
    EXPECT_EQ(group.size(), 3u);
    // Not empty yet: the wait gives up at its limit.
    EXPECT_FALSE(rt.block_on(with_timeout(20ms, group.wait_empty())));
    group.abort();
    // The abort only posts the cancellations, so the group empties a little later and has to be
    // awaited.
    EXPECT_TRUE(rt.block_on(with_timeout(generous, group.wait_empty())));
    EXPECT_EQ(group.size(), 0u);
    // A task aborted before it started never runs; one that ran was cancelled.
    EXPECT_EQ(cancelled.load(), started.load());
}

TEST(TaskGroup, TasksThatEndByThemselvesLeaveTheGroup) {
    Runtime rt;
    TaskGroup group(rt.executor());
    // The group is still empty, so this wait ends without a task ever having to finish.
    EXPECT_TRUE(rt.block_on(with_timeout(generous, group.wait_empty())));
    std::atomic<int> ran = 0;
    for (int i = 0; i < 5; ++i)
        group.spawn(count_after(1ms, &ran));
    EXPECT_TRUE(rt.block_on(with_timeout(generous, group.wait_empty())));
    // A task leaves the group only after its body has ended, so an empty group means that all five
    // increments are done.
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, AbortSparesTasksSpawnedAfterIt) {
    Runtime rt;
    TaskGroup group(rt.executor());
    std::atomic<int> cancelled = 0;
    group.spawn(sleep_forever(&cancelled));
    // May reach the task before or after its start, so cancelled can end as 0 or 1 and is left
    // unchecked.
    group.abort();
    EXPECT_TRUE(rt.block_on(with_timeout(generous, group.wait_empty())));
    std::atomic<int> ran = 0;
    // The abort marked the task entries present at that time, not the group, so this new entry
    // starts unmarked and runs to its end.
    group.spawn(count_after(1ms, &ran));
    EXPECT_TRUE(rt.block_on(with_timeout(generous, group.wait_empty())));
    EXPECT_EQ(ran.load(), 1);
}

TEST(TaskGroup, DestroyingTheGroupAbortsItsTasks) {
    Runtime rt;
    std::atomic<int> cancelled = 0;
    std::atomic<bool> started = false;
    {
        // The scope destroys the group while the runtime runs on, so the cancellation can only
        // come from the group's destructor.
        TaskGroup group(rt.executor());
        group.spawn([](std::atomic<bool>* started, std::atomic<int>* cancelled) -> awaitable<void> {
            *started = true;
            co_await sleep_forever(cancelled);
        }(&started, &cancelled));
        while (!started) std::this_thread::sleep_for(1ms);
    }
    // The destructor posts the abort and does not wait for the tasks, so the count is polled, for
    // roughly two seconds at most.
    for (int i = 0; i < 2000 && cancelled == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cancelled.load(), 1);
}
