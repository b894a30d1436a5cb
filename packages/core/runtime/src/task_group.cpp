/*
 * Keeps one State per group with the live tasks by id and the senders of those waiting for
 * emptiness. spawn and abort touch that map under the mutex and post the rest to the task's
 * strand, where its flags decide whether a start or a cancellation still applies. The finish that
 * empties the map wakes the waiters. Posted handlers share ownership of State, so tasks may
 * outlive the TaskGroup.
 */
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/task_group.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace bv::runtime {

namespace {

// One task of a group. Apart from the constant fields, it is touched only on
// its strand, which orders the start, the abort and the end of the task.
struct Task {
    std::uint64_t id = 0;
    Executor strand;
    boost::asio::cancellation_signal signal;
    bool started = false;
    bool done = false;
    bool aborted = false;
};

}  // namespace

struct TaskGroup::State {
    mutable std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Task>> tasks;
    std::vector<OneShot<bool>::Sender> waiters;

    void finish(std::uint64_t id) {
        std::vector<OneShot<bool>::Sender> wake;
        {
            std::lock_guard lock(mutex);
            tasks.erase(id);
            if (tasks.empty()) wake.swap(waiters);
        }
        // Sent after the lock is released, so nothing a send sets off runs with the mutex held.
        for (auto& w : wake) w.send(true);
    }
};

TaskGroup::TaskGroup(Executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { abort(); }

void TaskGroup::spawn(awaitable<void> task) {
    auto entry = std::make_shared<Task>();
    entry->strand = boost::asio::make_strand(executor_);
    {
        std::lock_guard lock(state_->mutex);
        entry->id = state_->next_id++;
        // Registered before the post, so size() and wait_empty() count the task from the moment
        // spawn returns.
        state_->tasks.emplace(entry->id, entry);
    }
    // Starting on the strand orders the start against an abort posted there.
    boost::asio::post(entry->strand, [state = state_, entry, task = std::move(task)]() mutable {
        if (entry->aborted) {
            state->finish(entry->id);
            return;
        }
        entry->started = true;
        boost::asio::co_spawn(entry->strand, std::move(task),
                              boost::asio::bind_cancellation_slot(
                                  entry->signal.slot(), [state, entry](std::exception_ptr) {
                                      entry->done = true;
                                      // Finished later on the strand, so that the
                                      // signal outlives the frame that is ending now.
                                      boost::asio::post(entry->strand,
                                                        [state, entry] { state->finish(entry->id); });
                                  }));
    });
}

void TaskGroup::abort() {
    std::vector<std::shared_ptr<Task>> running;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, task] : state_->tasks) running.push_back(task);
    }
    for (auto& task : running) {
        boost::asio::post(task->strand, [task] {
            task->aborted = true;
            // Before the start no handler sits in the slot to hear a signal, so the aborted flag
            // stops the task instead.
            if (task->started && !task->done) task->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }
}

awaitable<void> TaskGroup::wait_empty() {
    // The frame shares State, so it outlasts a group destroyed during the wait.
    auto state = state_;
    auto [sender, receiver] = OneShot<bool>::make(executor_);
    {
        std::lock_guard lock(state->mutex);
        // Checked under the lock finish takes, so the last task cannot leave between this check
        // and the registration.
        if (state->tasks.empty()) co_return;
        state->waiters.push_back(std::move(sender));
    }
    co_await receiver.receive();
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

}  // namespace bv::runtime
