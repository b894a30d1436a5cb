#pragma once
// A bounded multi-producer queue between tasks.
//
// Thread safety: every member may be called from any thread and any task at
// the same time. A waiting send or receive is cancelled through its
// cancellation slot (first_of, with_timeout and TaskGroup do that); the
// cancellation must come from the waiting task's strand. The queue may be
// destroyed while operations wait: they complete with operation_aborted.
//
// Built by hand rather than on the channel of Boost 1.81, whose close drops
// queued values and whose cancelled receive can leave a buffered channel
// refusing every later send.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace bv::runtime {

namespace detail {

// One suspended operation: its handler, the executor it completes on and the
// slot through which it can be cancelled.
template <typename Signature>
struct Waiter {
    std::uint64_t id = 0;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
    boost::asio::any_completion_handler<Signature> handler;

    template <typename Handler>
    Waiter(Handler&& h, const boost::asio::any_io_executor& fallback)
        : executor(boost::asio::prefer(boost::asio::get_associated_executor(h, fallback),
                                       // Tracked, so the context keeps running while it waits.
                                       boost::asio::execution::outstanding_work.tracked)),
          slot(boost::asio::get_associated_cancellation_slot(h)),
          handler(std::forward<Handler>(h)) {}

    // The erased handler of Boost 1.81 recurses endlessly when it is copied
    // or move-assigned (both reach its converting constructor), so copies
    // are ruled out and assignment swaps.
    Waiter(Waiter&&) = default;
    Waiter& operator=(Waiter&& other) noexcept {
        id = other.id;
        executor = std::move(other.executor);
        slot = other.slot;
        boost::asio::any_completion_handler<Signature> old(std::move(other.handler));
        handler.swap(old);
        return *this;
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Never inline: the caller may hold locks or be inside a cancellation.
    template <typename... Args>
    void complete(Args... args) && {
        auto ex = executor;
        boost::asio::post(ex, Call<Args...>{std::move(*this), {std::move(args)...}});
    }

private:
    template <typename... Args>
    struct Call {
        Waiter waiter;
        std::tuple<Args...> args;
        Call(Waiter w, std::tuple<Args...> a) : waiter(std::move(w)), args(std::move(a)) {}
        Call(Call&&) = default;
        Call(const Call&) = delete;
        void operator()() {
            // On the waiting task's executor, where its cancellations come from.
            if (waiter.slot.is_connected()) waiter.slot.clear();
            std::apply([&](Args&... a) { std::move(waiter.handler)(std::move(a)...); }, args);
        }
    };
};

}  // namespace detail

// T is movable.
template <typename T>
class BoundedQueue {
    using ReceiveSignature = void(boost::system::error_code, std::optional<T>);
    using SendSignature = void(boost::system::error_code, bool);
    using Receiver = detail::Waiter<ReceiveSignature>;
    struct Sender {
        detail::Waiter<SendSignature> waiter;
        T value;
    };

    struct State {
        State(boost::asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}
        boost::asio::any_io_executor executor;
        const std::size_t capacity;
        std::mutex mutex;
        std::deque<T> items;
        bool closed = false;
        std::uint64_t next_id = 1;
        std::list<Receiver> receivers;  // only while items is empty
        std::list<Sender> senders;      // only while items is full
    };

    template <typename List>
    struct Cancel {
        std::weak_ptr<State> state;
        std::uint64_t id;
        List State::*list;
        void operator()(boost::asio::cancellation_type_t type) {
            using boost::asio::cancellation_type;
            if (!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
                return;
            auto s = state.lock();
            if (!s) return;
            List taken;
            {
                std::lock_guard lock(s->mutex);
                auto& waiting = (*s).*list;
                for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                    if (waiter_of(*it).id == id) {
                        taken.splice(taken.begin(), waiting, it);
                        break;
                    }
                }
            }
            for (auto& w : taken) abort(w);
        }
    };

    static Receiver& waiter_of(Receiver& r) { return r; }
    static detail::Waiter<SendSignature>& waiter_of(Sender& s) { return s.waiter; }
    static void abort(Receiver& r) {
        std::move(r).complete(boost::system::error_code(boost::asio::error::operation_aborted), std::optional<T>());
    }
    static void abort(Sender& s) {
        std::move(s.waiter).complete(boost::system::error_code(boost::asio::error::operation_aborted), false);
    }

    // Moves the value of the first waiting sender into the room just made.
    static std::optional<detail::Waiter<SendSignature>> admit_sender(State& s) {
        if (s.senders.empty()) return std::nullopt;
        s.items.push_back(std::move(s.senders.front().value));
        auto w = std::move(s.senders.front().waiter);
        s.senders.pop_front();
        return w;
    }

    // Under the lock: a value for a receiver now, the end, or nothing yet.
    // sender receives the waiter released by taking the value.
    static std::optional<std::optional<T>> take(State& s, std::optional<detail::Waiter<SendSignature>>& sender) {
        if (!s.items.empty()) {
            std::optional<T> v(std::move(s.items.front()));
            s.items.pop_front();
            sender = admit_sender(s);
            return v;
        }
        if (s.closed) return std::optional<T>();
        return std::nullopt;
    }

    // Under the lock: true when the value was handed to a receiver or
    // queued; false when full or closed (the value is left untouched).
    static bool put(State& s, T& value, std::optional<Receiver>& receiver) {
        if (s.closed) return false;
        if (!s.receivers.empty()) {
            receiver = std::move(s.receivers.front());
            s.receivers.pop_front();
            return true;
        }
        if (s.items.size() < s.capacity) {
            s.items.push_back(std::move(value));
            return true;
        }
        return false;
    }

public:
    // capacity is at least 1.
    BoundedQueue(boost::asio::any_io_executor executor, std::size_t capacity)
        : state_(std::make_shared<State>(std::move(executor), capacity < 1 ? 1 : capacity)) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;
    ~BoundedQueue() { end_all(boost::asio::error::operation_aborted); }

    // Waits while the queue is full; completes with false once the queue is
    // closed (a sender already waiting at close() still gets its value
    // through) or discarded.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto send(T value, Token&& token = {}) {
        return boost::asio::async_initiate<Token, SendSignature>(
            [state = state_](auto&& handler, T value) {
                detail::Waiter<SendSignature> w(std::forward<decltype(handler)>(handler), state->executor);
                std::optional<Receiver> receiver;
                bool accepted;
                {
                    std::lock_guard lock(state->mutex);
                    accepted = put(*state, value, receiver);
                    if (!accepted && !state->closed) {
                        w.id = state->next_id++;
                        if (w.slot.is_connected())
                            w.slot.template emplace<Cancel<std::list<Sender>>>(state, w.id, &State::senders);
                        state->senders.push_back(Sender{std::move(w), std::move(value)});
                        return;
                    }
                }
                if (receiver) std::move(*receiver).complete(boost::system::error_code(), std::optional<T>(std::move(value)));
                std::move(w).complete(boost::system::error_code(), accepted);
            },
            token, std::move(value));
    }

    // Queues the value, or hands it to a waiting receiver, when that is
    // possible right now: the fast path of a send, with no trip through the
    // executor. False when the queue is full or closed; the value is then
    // left with the caller (for a waiting send()).
    bool try_push(T& value) {
        std::optional<Receiver> receiver;
        bool accepted;
        {
            std::lock_guard lock(state_->mutex);
            accepted = put(*state_, value, receiver);
        }
        if (receiver) std::move(*receiver).complete(boost::system::error_code(), std::optional<T>(std::move(value)));
        return accepted;
    }

    // False when the queue is full or closed; the value is dropped then.
    bool try_send(T value) { return try_push(value); }

    // The next value, waiting while the queue is empty; nothing once the
    // queue is closed and every value sent before has been taken.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto receive(Token&& token = {}) {
        return boost::asio::async_initiate<Token, ReceiveSignature>(
            [state = state_](auto&& handler) {
                Receiver w(std::forward<decltype(handler)>(handler), state->executor);
                std::optional<detail::Waiter<SendSignature>> sender;
                std::optional<std::optional<T>> got;
                {
                    std::lock_guard lock(state->mutex);
                    got = take(*state, sender);
                    if (!got) {
                        w.id = state->next_id++;
                        if (w.slot.is_connected())
                            w.slot.template emplace<Cancel<std::list<Receiver>>>(state, w.id, &State::receivers);
                        state->receivers.push_back(std::move(w));
                        return;
                    }
                }
                if (sender) std::move(*sender).complete(boost::system::error_code(), true);
                std::move(w).complete(boost::system::error_code(), std::move(*got));
            },
            token);
    }

    // For a thread outside the runtime: blocks until a value comes or the
    // queue is closed and drained (or the runtime goes away). The wait
    // completes on the queue's executor, not on the system executor that a
    // bare use_future would pick, whose pool of two threads per core starts
    // on first use and stays until the process ends. Never called on the
    // queue's own workers: it would wait for itself.
    std::optional<T> receive_blocking() {
        if (auto ready = try_receive()) return ready;
        try {
            return receive(boost::asio::bind_executor(state_->executor, boost::asio::use_future)).get();
        } catch (...) {
            return std::nullopt;
        }
    }

    // The sending side of receive_blocking: false once the queue is closed
    // (or the runtime went away).
    bool send_blocking(T value) {
        if (try_push(value)) return true;
        if (is_closed()) return false;
        try {
            return send(std::move(value), boost::asio::bind_executor(state_->executor, boost::asio::use_future)).get();
        } catch (...) {
            return false;
        }
    }

    // A value when one is queued right now.
    std::optional<T> try_receive() {
        std::optional<detail::Waiter<SendSignature>> sender;
        std::optional<std::optional<T>> got;
        {
            std::lock_guard lock(state_->mutex);
            got = take(*state_, sender);
        }
        if (sender) std::move(*sender).complete(boost::system::error_code(), true);
        return got ? std::move(*got) : std::nullopt;
    }

    // No more values are accepted; those already queued (and those of
    // senders waiting right now) are still delivered, then receivers get
    // nothing. Further calls do nothing.
    void close() {
        std::list<Receiver> ended;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            ended.swap(state_->receivers);
        }
        for (auto& r : ended) std::move(r).complete(boost::system::error_code(), std::optional<T>());
    }

    // For the receiving side going away: closes the queue, drops what is
    // queued, and completes waiting senders with false and waiting
    // receivers with nothing.
    void discard() { end_all(boost::system::error_code()); }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    // Closes, drops what is queued and completes every waiting operation
    // with ec: senders with false, receivers with nothing.
    void end_all(boost::system::error_code ec) {
        std::list<Receiver> receivers;
        std::list<Sender> senders;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            receivers.swap(state_->receivers);
            senders.swap(state_->senders);
            dropped.swap(state_->items);
        }
        for (auto& r : receivers) std::move(r).complete(ec, std::optional<T>());
        for (auto& s : senders) std::move(s.waiter).complete(ec, false);
    }

    std::shared_ptr<State> state_;
};

}  // namespace bv::runtime
