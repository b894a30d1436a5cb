#pragma once
// An unbounded channel between plain threads: any number of senders, one
// receiver. A send fails once the receiver is gone; a receive reports the
// channel closed once every sender is gone and nothing is queued. A
// receiver that waits on other descriptors as well (the X connection) can
// be woken through a descriptor of the channel's.

#include <bv/net/clock.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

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
        int wake_fd = -1;    // an eventfd; -1 when the system gave none
        bool armed = false;  // the receiver waits on wake_fd: the next send writes it

        State() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
        ~State() {
            if (wake_fd >= 0) ::close(wake_fd);
        }
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        // Under the mutex.
        void wake() {
            if (!armed) return;
            armed = false;
            const std::uint64_t one = 1;
            // A full counter (never, at 2^64 - 2) is readable all the same.
            (void)!::write(wake_fd, &one, sizeof one);
        }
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
            if (--s_->senders == 0) {
                s_->ready.notify_all();
                s_->wake();
            }
        }
        // False once the receiver is gone (or for a moved-from sender).
        bool send(T value) const {
            if (!s_) return false;
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver) return false;
            s_->items.push_back(std::move(value));
            s_->ready.notify_one();
            s_->wake();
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
        // For a wait on other descriptors too: arm_wake() before it, false
        // (nothing to wait for) when a value or the end is already there;
        // then wake_fd() turns readable at the next send or at the end, and
        // disarm_wake() after the wait resets it. wake_fd() is -1 when the
        // system gave no descriptor (a wait then runs its full time).
        int wake_fd() const { return s_->wake_fd; }
        bool arm_wake() {
            std::lock_guard lock(s_->mutex);
            if (!s_->items.empty() || s_->senders == 0) return false;
            s_->armed = s_->wake_fd >= 0;
            return true;
        }
        void disarm_wake() {
            std::lock_guard lock(s_->mutex);
            s_->armed = false;
            if (s_->wake_fd < 0) return;
            // Nothing to read (a wait that ended by itself) resets it as well.
            std::uint64_t count;
            (void)!::read(s_->wake_fd, &count, sizeof count);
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
