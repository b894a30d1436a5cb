#pragma once
// An unbounded channel between plain threads: any number of senders, one
// receiver. A send fails once the receiver is gone; a receive reports the
// channel closed once every sender is gone and nothing is queued.

#include <bv/net/clock.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bv::media {

template <typename T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;
        int senders = 0;
        bool receiver = true;
    };

public:
    class Sender {
    public:
        Sender(const Sender& o) : s_(o.s_) { add(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0) s_->ready.notify_all();
        }
        // False once the receiver is gone (or for a moved-from sender).
        bool send(T value) const {
            if (!s_) return false;
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver) return false;
            s_->items.push_back(std::move(value));
            s_->ready.notify_one();
            return true;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
        void add() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        std::shared_ptr<State> s_;
    };

    enum class Status { Value, Timeout, Closed };
    struct Received {
        Status status;
        std::optional<T> value;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            s_->receiver = false;
            s_->items.clear();
        }
        // Waits until `deadline` (none: without limit).
        Received receive(std::optional<net::Instant> deadline) {
            std::unique_lock lock(s_->mutex);
            auto ready = [&] { return !s_->items.empty() || s_->senders == 0; };
            if (deadline) {
                // A deadline already passed only looks, without a timed wait.
                if (*deadline <= std::chrono::steady_clock::now()) {
                    if (!ready()) return {Status::Timeout, {}};
                } else if (!s_->ready.wait_until(lock, *deadline, ready)) {
                    return {Status::Timeout, {}};
                }
            } else {
                s_->ready.wait(lock, ready);
            }
            if (s_->items.empty()) return {Status::Closed, {}};
            T v = std::move(s_->items.front());
            s_->items.pop_front();
            return {Status::Value, std::move(v)};
        }
        std::optional<T> try_receive() {
            std::lock_guard lock(s_->mutex);
            if (s_->items.empty()) return std::nullopt;
            T v = std::move(s_->items.front());
            s_->items.pop_front();
            return v;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace bv::media
