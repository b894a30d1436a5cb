#pragma once
// Tasks that end together: a group aborts all its tasks at once, and its
// owner can wait until none is left.
//
// Thread safety: every member may be called from any thread. Each task runs
// on its own strand, and cancellation reaches it through that strand, so a
// task never sees the abort while one of its own handlers is running.

#include <bv/runtime/runtime.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace bv::runtime {

class TaskGroup {
public:
    explicit TaskGroup(Executor executor);
    // Aborts the tasks still running; they finish on their own afterwards.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts a task in the group. An exception that ends the task, the
    // cancellation of an abort included, ends only that task.
    void spawn(awaitable<void> task);

    // Terminal cancellation for every task in the group now; a task that has
    // not started yet does not start. Tasks spawned later are not affected.
    void abort();

    // Completes once the group has no task left (at once when it is empty).
    awaitable<void> wait_empty();

    // Tasks spawned and not yet finished.
    std::size_t size() const;

    struct State;

private:
    Executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace bv::runtime
