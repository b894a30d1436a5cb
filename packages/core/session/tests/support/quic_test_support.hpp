#pragma once
// Two QUIC endpoints on loopback with device certificates, for the tests.

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace bv::session::quic::testing {

template <typename T, typename E>
T must(std::expected<T, E> result) {
    if (!result) {
        if constexpr (requires { result.error().display(); })
            ADD_FAILURE() << result.error().display();
        else
            ADD_FAILURE() << result.error().message();
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs a task on its own strand of `rt`; the future gives its result (any
// type: the coroutine machinery itself needs default-constructible ones).
template <typename T>
std::future<T> start_task(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(t));
    }(std::move(task));
    auto inner = boost::asio::co_spawn(rt.make_strand(), std::move(wrapped), boost::asio::use_future);
    return std::async(std::launch::deferred, [f = std::move(inner)]() mutable { return std::move(*f.get()); });
}
template <>
inline std::future<void> start_task(runtime::Runtime& rt, boost::asio::awaitable<void> task) {
    return boost::asio::co_spawn(rt.make_strand(), std::move(task), boost::asio::use_future);
}

inline crypto::TlsIdentity make_identity() {
    return must(crypto::load_tls_identity(must(crypto::generate_identity()), std::uint64_t(std::time(nullptr))));
}

// Counts every datagram an endpoint sends and those whose first byte has
// the fixed bit clear (below 64), which a STUN demultiplexer would take.
struct SendCounter {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> below_64{0};
    std::function<void(base::ByteView)> hook() {
        return [this](base::ByteView d) {
            ++sent;
            if (d.empty() || d[0] < 64) ++below_64;
        };
    }
};

inline Udp::endpoint loopback_v4(std::uint16_t port = 0) {
    return Udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// Polls until `done` holds or about `limit` has passed.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace bv::session::quic::testing
