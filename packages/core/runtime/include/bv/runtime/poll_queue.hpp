#pragma once
// An unbounded queue that any thread pushes to and a poller empties without
// waiting: what the exported interface's polls read from.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace bv::runtime {

template <typename T>
class PollQueue {
public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    // The oldest value, without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (values_.empty()) return std::nullopt;
        auto value = std::move(values_.front());
        values_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::deque<T> values_;
};

}  // namespace bv::runtime
