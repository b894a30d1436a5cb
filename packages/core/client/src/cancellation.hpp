#pragma once
// Cancellation and the work a task must finish: its clean-up, and calls on
// the blocking pool.

#include <bv/runtime/runtime.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <type_traits>

namespace bv::client {

// After `co_await keep_running_after_cancellation()` the task forgets a
// cancellation that came and ignores any that comes later, so it can still
// wait for what it started (threads to join, tasks to end).
inline auto keep_running_after_cancellation() {
    return boost::asio::this_coro::reset_cancellation_state(
        boost::asio::cancellation_filter<boost::asio::cancellation_type::none>());
}

// Runtime::run_blocking for a task that may be cancelled meanwhile. The
// call runs to its end either way; this form also keeps the cancellation
// from being forwarded into the pool, where the pool thread that delivers
// it would race with the one running the call.
template <typename F>
runtime::awaitable<std::invoke_result_t<F&>> run_blocking_whole(runtime::Runtime& rt, F fn) {
    using R = std::invoke_result_t<F&>;
    return boost::asio::co_spawn(
        rt.blocking_pool().get_executor(), [fn = std::move(fn)]() mutable -> runtime::awaitable<R> { co_return fn(); },
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace bv::client
