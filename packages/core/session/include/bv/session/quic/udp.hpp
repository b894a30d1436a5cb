#pragma once
// Plain UDP for QUIC: binding (dual stack on [::]), a batched receive loop
// that reports each datagram with the address it was sent to, batched sends
// with UDP segmentation offload, and PlainUdpSocket, the DatagramSocket that
// owns its own receive loop.

#include <bv/base/bytes.hpp>
#include <bv/session/quic/datagram_socket.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

namespace bv::session::quic {

using Udp = boost::asio::ip::udp;
template <typename T>
using IoResult = std::expected<T, boost::system::error_code>;

// A non-blocking UDP socket bound to `local`. The IPv6 any-address is bound
// with IPV6_V6ONLY off so that the socket serves IPv4 peers as well.
IoResult<Udp::socket> bind_udp_socket(const boost::asio::any_io_executor& executor, const Udp::endpoint& local);

// An IPv4 destination written the way a dual-stack socket can send to it
// (::ffff:a.b.c.d); anything else unchanged.
Udp::endpoint to_socket_family(const Udp::endpoint& destination, const Udp::endpoint& local);

// The receive side of one socket: waits until the socket is readable, takes
// every queued datagram in recvmmsg batches and calls `deliver` for each, on
// the socket's executor, one at a time. Where the kernel offers it, datagrams
// of one sender arrive coalesced (UDP_GRO) and are split here again. The
// loop keeps the socket alive until stop() or until the socket fails.
class UdpReceiveLoop : public std::enable_shared_from_this<UdpReceiveLoop> {
public:
    using Deliver = DatagramSocket::Handler;

    static std::shared_ptr<UdpReceiveLoop> start(std::shared_ptr<Udp::socket> socket, Deliver deliver);
    // No datagram is delivered after the stop has reached the socket's
    // executor; the socket itself stays open.
    void stop();
    // On the socket's executor only: the stop, and the socket closed now
    // rather than once the loop's pending wait has ended.
    void close_now();

    // Datagrams larger than this are dropped.
    static constexpr std::size_t max_datagram = 4096;
    // Messages per receive call, and the room of each: one datagram, or
    // up to a full coalesced run where the kernel coalesces.
    static constexpr std::size_t batch = 64;
    static constexpr std::size_t coalesced_batch = 16;
    static constexpr std::size_t max_coalesced = 65535;

    struct Buffers;
    UdpReceiveLoop(std::shared_ptr<Udp::socket> socket, Deliver deliver);
    ~UdpReceiveLoop();

private:
    void wait();
    void drain();

    std::shared_ptr<Udp::socket> socket_;
    Deliver deliver_;
    std::unique_ptr<Buffers> buffers_;
    Udp::endpoint local_;
    bool coalescing_ = false;
    bool stopped_ = false;
};

// Sends datagrams of one size (the last one may be shorter) to one
// destination in as few system calls as the kernel allows: one UDP_SEGMENT
// send where segmentation offload works, sendmmsg where it does not. A full
// socket buffer is waited out briefly; datagrams still refused then are
// dropped, which QUIC repairs like any loss.
class UdpBatchSender {
public:
    // `packets` holds the datagrams back to back, each `segment` bytes but
    // possibly the last.
    static boost::system::error_code send(int fd, const Udp::endpoint& to, base::ByteView packets,
                                          std::size_t segment);
    // Upper bound of datagrams in one send.
    static constexpr std::size_t max_segments = 64;
};

// A DatagramSocket with its own receive loop, for endpoints that share their
// socket with nothing else.
class PlainUdpSocket final : public DatagramSocket {
public:
    // Binds (see bind_udp_socket) on a strand of `executor` and starts the
    // receive loop; datagrams are dropped until a handler is set.
    static IoResult<std::shared_ptr<PlainUdpSocket>> bind(const boost::asio::any_io_executor& executor,
                                                          const Udp::endpoint& local);
    ~PlainUdpSocket() override;

    Udp::socket& socket() override { return *socket_; }
    void set_handler(Handler handler) override;
    Udp::endpoint local_endpoint() const;

    explicit PlainUdpSocket(std::shared_ptr<Udp::socket> socket);

private:
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<const Handler> handler;
    };
    std::shared_ptr<Udp::socket> socket_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<UdpReceiveLoop> loop_;
};

}  // namespace bv::session::quic
