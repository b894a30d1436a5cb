#pragma once
// What the QUIC endpoint's layers share: ngtcp2's clock, randomness and the
// wake-up signal their waiting tasks use.
//
// One mutex per endpoint guards the routing table and every ngtcp2
// connection of the endpoint: ngtcp2 is not thread-safe and all of its
// callbacks run inside calls made under that lock. Received datagrams are
// read in on the socket's executor, where one pass after each batch sends
// what they allow and wakes the tasks of the streams they touched; timers,
// and the sends that writes and reads call for, run on each connection's
// strand, so a burst of small writes leads to one send pass.

#include <bv/runtime/queue.hpp>
#include <bv/session/clock.hpp>

#include <ngtcp2/ngtcp2.h>

#include <gnutls/crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace bv::session::quic::detail {

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline Instant to_time_point(ngtcp2_tstamp ts) {
    if (ts == UINT64_MAX) return Instant::max();
    return Instant(std::chrono::nanoseconds(ts));
}

inline ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

inline void random_fill(std::uint8_t* out, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) std::abort();  // nothing safe is left to do
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// Wakes every task waiting at the moment, or else the next one to wait.
class Signal {
public:
    explicit Signal(const boost::asio::any_io_executor& executor) : queue_(executor, 1) {}
    void notify() {
        while (queue_.try_send(Wake{})) {
        }
    }
    boost::asio::awaitable<void> wait() { co_await queue_.receive(); }

private:
    struct Wake {};
    runtime::BoundedQueue<Wake> queue_;
};

}  // namespace bv::session::quic::detail
