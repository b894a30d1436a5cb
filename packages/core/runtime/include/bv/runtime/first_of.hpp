#pragma once
// Waiting for the first of several operations: the others are cancelled and
// awaited before the result comes back, so nothing of theirs outlives it.
//
// The branches run as child coroutines on the caller's executor; when that
// is a strand (every task of Runtime::spawn and TaskGroup), they never run
// concurrently with each other or with the caller.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

namespace bv::runtime {

// co_await first_of(a, b, c) gives a std::variant whose index names the
// operation that finished first; a void operation appears as std::monostate.
// Losing branches see terminal cancellation. An operation whose own result
// is a std::variant should be wrapped, since the result would be flattened.
template <typename... T>
    requires(sizeof...(T) >= 2)
auto first_of(boost::asio::awaitable<T>... ops) {
    using namespace boost::asio::experimental::awaitable_operators;
    return (... || std::move(ops));
}

}  // namespace bv::runtime
