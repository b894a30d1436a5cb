#pragma once
// A time limit around one operation.

#include <bv/runtime/first_of.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <utility>
#include <variant>

namespace bv::runtime {

struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};

// The operation's result, or TimedOut when the limit passes first; then the
// operation is cancelled and has finished by the time this returns. An
// operation that ignores cancellation delays the return until it ends.
template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit,
                                                                boost::asio::awaitable<T> op) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto result = co_await first_of(std::move(op), timer.async_wait(boost::asio::use_awaitable));
    if (result.index() != 0) co_return std::unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>)
        co_return std::expected<void, TimedOut>{};
    else
        co_return std::get<0>(std::move(result));
}

}  // namespace bv::runtime
