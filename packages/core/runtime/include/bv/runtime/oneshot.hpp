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

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                queue_ = std::move(other.queue_);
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

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
        void drop() {
            if (queue_) queue_->close();
            queue_.reset();
        }
        std::shared_ptr<Queue> queue_;
    };

    class Receiver {
    public:
        // The value, or nothing when the sender was dropped without sending
        // (and on every call after the first).
        boost::asio::awaitable<std::optional<T>> receive() {
            auto queue = queue_;
            co_return co_await queue->receive();
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
        std::shared_ptr<Queue> queue_;
    };

    static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor) {
        auto queue = std::make_shared<Queue>(std::move(executor), 1);
        return {Sender(queue), Receiver(queue)};
    }
};

}  // namespace bv::runtime
