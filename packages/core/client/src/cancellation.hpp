#pragma once
// For a task's clean-up that must run to its end: after
// `co_await keep_running_after_cancellation()` the task forgets a
// cancellation that came and ignores any that comes later, so it can still
// wait for what it started (threads to join, tasks to end).

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace bv::client {

inline auto keep_running_after_cancellation() {
    return boost::asio::this_coro::reset_cancellation_state(
        boost::asio::cancellation_filter<boost::asio::cancellation_type::none>());
}

}  // namespace bv::client
