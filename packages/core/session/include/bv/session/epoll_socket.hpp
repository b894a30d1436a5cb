#pragma once
// The descriptor of a session's TCP connection, taken out of the runtime's
// reactor so that the session pump reads and writes it directly.
//
// A descriptor kept in the reactor wakes the worker that sits in epoll_wait
// for every arrival, even while the pump is busy and takes the bytes itself
// a moment later: on a busy session that is one futile wake-up for nearly
// every write of the peer, paid by both ends. Here each direction has an
// epoll set of its own that holds the descriptor one-shot; only the sets are
// in the reactor, and a set is armed only while a task waits on it.
//
// One waiter per direction at a time (the pump's read task reads, its write
// task writes); both directions may wait at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace bv::session {

class EpollSocket {
public:
    // Takes the descriptor out of `socket`, which is left closed, and sends
    // each write at once (no Nagle). On failure the socket is untouched.
    static std::expected<std::shared_ptr<EpollSocket>, boost::system::error_code> adopt(
        boost::asio::ip::tcp::socket& socket);

    EpollSocket(const EpollSocket&) = delete;
    EpollSocket& operator=(const EpollSocket&) = delete;
    ~EpollSocket();

    int native_handle() const { return fd_; }

    // Reads what is there without waiting: how many bytes (0 at the end of
    // the stream), or would_block when there is nothing.
    std::expected<std::size_t, boost::system::error_code> receive_now(std::span<std::uint8_t> buffer);

    // Until the descriptor can be read (or reports an error or hang-up),
    // or written. Cancelled through the awaiting task's cancellation slot,
    // then operation_aborted.
    boost::asio::awaitable<boost::system::error_code> wait_readable();
    boost::asio::awaitable<boost::system::error_code> wait_writable();

    // Blocks the calling thread until the descriptor can be read (or
    // reports an error or hang-up), at most `limit`: whether it can.
    bool poll_readable(std::chrono::microseconds limit) const;

    // Sends FIN after what is queued; reading goes on.
    void shutdown_send();

private:
    // One direction: an epoll set holding the descriptor, in the reactor.
    struct Direction {
        boost::asio::posix::stream_descriptor set;
        std::uint32_t events;
        boost::asio::awaitable<boost::system::error_code> wait(int fd);
        void take_ready();
    };

    EpollSocket(int fd, Direction readable, Direction writable);

    int fd_;
    Direction readable_;
    Direction writable_;
};

}  // namespace bv::session
