#include <bv/session/epoll_socket.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

namespace bv::session {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// An epoll set holding `fd` disarmed: one-shot with no events (epoll adds
// error and hang-up on its own; the first wait takes any such early report).
std::expected<int, error_code> new_set(int fd) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return std::unexpected(last_error());
    epoll_event event{};
    event.events = EPOLLONESHOT;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) != 0) {
        const auto error = last_error();
        ::close(set);
        return std::unexpected(error);
    }
    return set;
}

}  // namespace

std::expected<std::shared_ptr<EpollSocket>, error_code> EpollSocket::adopt(asio::ip::tcp::socket& socket) {
    const int fd = socket.native_handle();
    // The pump gathers its frames into large writes itself; Nagle would hold
    // a small message (a frame's acknowledgement, a credit) back until the
    // peer acknowledges earlier bytes, which on a video session comes with
    // the peer's next frame: about one frame of delay. Set here for every
    // socket a pump takes, whoever connected it.
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return std::unexpected(last_error());
    }
    auto readable = new_set(fd);
    if (!readable) return std::unexpected(readable.error());
    auto writable = new_set(fd);
    if (!writable) {
        ::close(*readable);
        return std::unexpected(writable.error());
    }
    const auto executor = socket.get_executor();
    Direction in{asio::posix::stream_descriptor(executor, *readable), EPOLLIN | EPOLLRDHUP};
    Direction out{asio::posix::stream_descriptor(executor, *writable), EPOLLOUT};
    error_code ec;
    const int released = socket.release(ec);
    if (ec) return std::unexpected(ec);
    return std::shared_ptr<EpollSocket>(new EpollSocket(released, std::move(in), std::move(out)));
}

EpollSocket::EpollSocket(int fd, Direction readable, Direction writable)
    : fd_(fd), readable_(std::move(readable)), writable_(std::move(writable)) {}

EpollSocket::~EpollSocket() { ::close(fd_); }

asio::awaitable<error_code> EpollSocket::wait_readable() { return readable_.wait(fd_); }

asio::awaitable<error_code> EpollSocket::wait_writable() { return writable_.wait(fd_); }

std::expected<std::size_t, error_code> EpollSocket::receive_now(std::span<std::uint8_t> buffer) {
    for (;;) {
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) return std::size_t(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(error_code(asio::error::would_block));
        return std::unexpected(last_error());
    }
}

bool EpollSocket::poll_readable(std::chrono::microseconds limit) const {
    pollfd wanted{fd_, POLLIN | POLLRDHUP, 0};
    const timespec timeout{time_t(limit.count() / 1'000'000), long(limit.count() % 1'000'000) * 1000};
    return ::ppoll(&wanted, 1, &timeout, nullptr) > 0;
}

void EpollSocket::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// Empties the set's ready list: a delivered one-shot entry is disarmed, so
// the set stops waking the reactor until it is armed again.
void EpollSocket::Direction::take_ready() {
    epoll_event event;
    while (::epoll_wait(set.native_handle(), &event, 1, 0) < 0 && errno == EINTR) {
    }
}

asio::awaitable<error_code> EpollSocket::Direction::wait(int fd) {
    take_ready();
    error_code arm_error;
    auto initiate = [&](auto handler) {
        set.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
        // Armed after the wait is queued, so readiness that is there at once
        // (the set reports it as soon as it is armed) still completes it.
        epoll_event event{};
        event.events = events | EPOLLONESHOT;
        if (::epoll_ctl(set.native_handle(), EPOLL_CTL_MOD, fd, &event) != 0) {
            arm_error = last_error();
            set.cancel();
        }
    };
    auto [ec] = co_await asio::async_initiate<decltype(tuple_awaitable), void(error_code)>(initiate, tuple_awaitable);
    take_ready();
    co_return arm_error ? arm_error : ec;
}

}  // namespace bv::session
