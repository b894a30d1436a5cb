#pragma once
// A value handed over once from one task to another.
//
// Thread safety: the sender and the receiver may be used from different
// threads; each one by itself is used by one task at a time.

#include <bv/runtime/queue.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace bv::runtime {

template <typename T>
class OneShot {
    using Queue = BoundedQueue<T>;
    // Closed when the receiver goes, so the sender can notice nobody waits.
    using Watch = BoundedQueue<bool>;

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                queue_ = std::move(other.queue_);
                watch_ = std::move(other.watch_);
            }
            return *this;
        }
        // A sender dropped without sending gives the receiver nothing.
        ~Sender() { drop(); }

        // Delivers the value; a second call does nothing.
        void send(T value) {
            if (!queue_) return;
            queue_->try_send(std::move(value));
            drop();
        }

        // Completes once the receiver has been dropped (at once when it
        // already was); cancellable like any queue wait.
        boost::asio::awaitable<void> receiver_gone() {
            auto watch = watch_;
            if (watch) co_await watch->receive();
        }

    private:
        friend class OneShot;
        Sender(std::shared_ptr<Queue> queue, std::shared_ptr<Watch> watch)
            : queue_(std::move(queue)), watch_(std::move(watch)) {}
        void drop() {
            if (queue_) queue_->close();
            queue_.reset();
        }
        std::shared_ptr<Queue> queue_;
        std::shared_ptr<Watch> watch_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                queue_ = std::move(other.queue_);
                watch_ = std::move(other.watch_);
            }
            return *this;
        }
        ~Receiver() { release(); }

        // The value, or nothing when the sender was dropped without sending
        // (and on every call after the first).
        boost::asio::awaitable<std::optional<T>> receive() {
            auto queue = queue_;
            co_return co_await queue->receive();
        }

    private:
        friend class OneShot;
        Receiver(std::shared_ptr<Queue> queue, std::shared_ptr<Watch> watch)
            : queue_(std::move(queue)), watch_(std::move(watch)) {}
        void release() {
            if (watch_) watch_->close();
            watch_.reset();
        }
        std::shared_ptr<Queue> queue_;
        std::shared_ptr<Watch> watch_;
    };

    static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor) {
        auto queue = std::make_shared<Queue>(executor, 1);
        auto watch = std::make_shared<Watch>(std::move(executor), 1);
        return {Sender(queue, watch), Receiver(queue, watch)};
    }
};

}  // namespace bv::runtime
