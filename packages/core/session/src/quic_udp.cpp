// Plain UDP under QUIC: dual-stack binding, batched receive and send.
#include <bv/session/quic/udp.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#ifndef UDP_SEGMENT
// System headers may lack these names even when the running kernel knows the options, so support
// is found at run time: from setsockopt for UDP_GRO, from a failed send for UDP_SEGMENT.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace bv::session::quic {

namespace {

// Reads errno, so it has to be called before another system call can overwrite it.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// An address longer than the endpoint can hold gives a default-constructed endpoint instead of an
// overrun.
Udp::endpoint endpoint_from(const sockaddr* address, socklen_t length) {
    Udp::endpoint out;
    if (length > out.capacity()) return out;
    std::memcpy(out.data(), address, length);
    out.resize(length);
    return out;
}

// Large buffers keep bursts from being dropped by the kernel.
constexpr int socket_buffer_bytes = 4 << 20;

}  // namespace

// The socket comes back bound and non-blocking; on failure the local socket object closes the
// descriptor on return.
IoResult<Udp::socket> bind_udp_socket(const boost::asio::any_io_executor& executor, const Udp::endpoint& local) {
    boost::system::error_code ec;
    Udp::socket socket(executor);
    socket.open(local.protocol(), ec);
    if (ec) return std::unexpected(ec);
    if (local.address().is_v6() && local.address().is_unspecified()) {
        // Has to come before bind, which fixes the choice. Only the IPv6 wildcard is opened to
        // IPv4 as well; a specific IPv6 address keeps the system default.
        socket.set_option(boost::asio::ip::v6_only(false), ec);
        if (ec) return std::unexpected(ec);
    }
    socket.bind(local, ec);
    if (ec) return std::unexpected(ec);
    socket.non_blocking(true, ec);
    if (ec) return std::unexpected(ec);
    // Best effort: a refused size leaves the system default.
    socket.set_option(boost::asio::socket_base::receive_buffer_size(socket_buffer_bytes), ec);
    socket.set_option(boost::asio::socket_base::send_buffer_size(socket_buffer_bytes), ec);
    // Datagrams are never fragmented: QUIC's path MTU probes must be lost
    // when the path cannot carry them whole. PROBE rather than DO, so the
    // kernel's own estimate of the path does not refuse a probe beforehand.
    const int probe_v4 = IP_PMTUDISC_PROBE, probe_v6 = IPV6_PMTUDISC_PROBE;
    const int fd = socket.native_handle();
    if (local.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe_v6, sizeof probe_v6);
    // A socket bound to the IPv6 wildcard also carries IPv4 traffic, which obeys the IPv4 option,
    // so it gets both. A specific IPv6 address gets only the first, any IPv4 address only this
    // one.
    if (local.address().is_v4() || local.address().is_unspecified())
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe_v4, sizeof probe_v4);
    return socket;
}

// An IPv6 socket accepts only IPv6 socket addresses, so an IPv4 destination is rewritten to its
// ::ffff: mapped form with the port kept. Other combinations pass through unchanged.
Udp::endpoint to_socket_family(const Udp::endpoint& destination, const Udp::endpoint& local) {
    if (local.address().is_v6() && destination.address().is_v4()) {
        auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, destination.address().to_v4());
        return Udp::endpoint(mapped, destination.port());
    }
    return destination;
}

// ---------------------------------------------------------------------------

struct UdpReceiveLoop::Buffers {
    explicit Buffers(std::size_t slot_size, std::size_t slot_count)
        : data(slot_size * slot_count), slot(slot_size), slots(slot_count) {}
    // One allocation for the whole batch: message i is received at offset i * slot. The arrays
    // below have batch entries, so slots must not exceed batch.
    std::vector<std::uint8_t> data;
    std::size_t slot;
    std::size_t slots;
    std::array<sockaddr_storage, batch> from;
    // Room for one IPv4 or IPv6 packet-info message and a segment size.
    std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                            CMSG_SPACE(sizeof(int))>,
               batch>
        control;
    std::array<iovec, batch> iov;
    std::array<mmsghdr, batch> headers;
};

// Only prepares the socket and buffers. Waiting begins in start(), because wait() needs
// shared_from_this(), which does not work until a shared_ptr owns the object.
UdpReceiveLoop::UdpReceiveLoop(std::shared_ptr<Udp::socket> socket, Deliver deliver)
    : socket_(std::move(socket)), deliver_(std::move(deliver)) {
    boost::system::error_code ec;
    // Gives every delivery its local port, and its local address when a datagram arrives without
    // packet info.
    local_ = socket_->local_endpoint(ec);
    const int fd = socket_->native_handle();
    const int on = 1;
    // The address each datagram was sent to; on a dual-stack socket IPv4
    // datagrams carry IP_PKTINFO, IPv6 ones IPV6_PKTINFO.
    if (local_.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // A run of datagrams sent in one segmented send then costs the kernel
    // and this loop one message instead of one each.
    coalescing_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    // A coalesced message can be much longer than one datagram, so the slot size depends on
    // whether the kernel accepted UDP_GRO.
    buffers_ = coalescing_ ? std::make_unique<Buffers>(max_coalesced, coalesced_batch)
                           : std::make_unique<Buffers>(max_datagram, batch);
}

// Defined here because destroying buffers_ needs the complete Buffers type.
UdpReceiveLoop::~UdpReceiveLoop() = default;

std::shared_ptr<UdpReceiveLoop> UdpReceiveLoop::start(std::shared_ptr<Udp::socket> socket, Deliver deliver) {
    auto loop = std::make_shared<UdpReceiveLoop>(std::move(socket), std::move(deliver));
    boost::asio::post(loop->socket_->get_executor(), [loop] { loop->wait(); });
    return loop;
}

// May return before the loop has stopped: the work is posted to the socket's executor, where the
// handlers run. Cancelling completes the pending wait with an error, its handler returns without
// waiting again, and the loop's last reference to itself goes.
void UdpReceiveLoop::stop() {
    boost::asio::post(socket_->get_executor(), [self = shared_from_this()] {
        self->stopped_ = true;
        boost::system::error_code ec;
        self->socket_->cancel(ec);
    });
}

// Acts at once, so it must be called on the socket's executor. Called from inside deliver_, it
// makes drain() skip the rest of the batch and return without another wait.
void UdpReceiveLoop::close_now() {
    stopped_ = true;
    boost::system::error_code ec;
    socket_->close(ec);
}

// The pending handler owns a reference to the loop, which keeps it alive between batches. Each
// wait reports readiness once, so drain() has to arm the next one.
void UdpReceiveLoop::wait() {
    if (stopped_) return;
    socket_->async_wait(Udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->stopped_) return;
        self->drain();
    });
}

void UdpReceiveLoop::drain() {
    Buffers& b = *buffers_;
    const int fd = socket_->native_handle();
    for (std::size_t i = 0; i < b.slots; ++i) {
        b.iov[i] = {b.data.data() + i * b.slot, b.slot};
        msghdr& h = b.headers[i].msg_hdr;
        // Rebuilt for every batch, since recvmmsg overwrites the name length, control length and
        // flags with what it received.
        h = {};
        h.msg_name = &b.from[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &b.iov[i];
        h.msg_iovlen = 1;
        h.msg_control = b.control[i].data();
        h.msg_controllen = b.control[i].size();
        b.headers[i].msg_len = 0;
    }
    int n = ::recvmmsg(fd, b.headers.data(), static_cast<unsigned>(b.slots), MSG_DONTWAIT, nullptr);
    if (n <= 0) {
        wait();  // EAGAIN, or an error the wait reports again
        return;
    }
    for (int i = 0; i < n && !stopped_; ++i) {
        const msghdr& h = b.headers[i].msg_hdr;
        // A message that did not fit its slot has lost its tail; it is dropped and the rest of the
        // batch goes on.
        if (h.msg_flags & MSG_TRUNC) continue;
        Udp::endpoint from = endpoint_from(reinterpret_cast<const sockaddr*>(&b.from[i]), h.msg_namelen);
        // Packet info carries an address but no port, so the bound endpoint is the starting point
        // and only its address is replaced below.
        Udp::endpoint local = local_;
        std::size_t segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                boost::asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), &info.ipi_addr, 4);
                local.address(boost::asio::ip::address_v4(bytes));
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                boost::asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &info.ipi6_addr, 16);
                local.address(boost::asio::ip::address_v6(bytes));
            } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) segment = static_cast<std::size_t>(size);
            }
        }
        const base::ByteView message(b.data.data() + i * b.slot, b.headers[i].msg_len);
        // Without a segment size from the kernel the message is a single datagram.
        if (segment == 0) segment = message.size();
        if (segment > max_datagram) continue;
        // Cuts a coalesced message back into datagrams: 3000 bytes with segment 1200 give 1200,
        // 1200 and 600. The views point into the slot, which the next batch overwrites, so a
        // receiver must copy what it keeps.
        for (std::size_t at = 0; at < message.size() && !stopped_; at += segment)
            deliver_(message.subspan(at, std::min(segment, message.size() - at)), from, local);
        // An empty datagram is one too.
        if (message.empty()) deliver_(message, from, local);
    }
    if (stopped_) return;
    // A batch that was not filled means the queue was emptied, so the loop goes back to waiting
    // for readiness.
    if (static_cast<std::size_t>(n) < b.slots) {
        wait();
        return;
    }
    // More may be queued: the next batch comes after whatever the deliveries
    // posted to this executor, such as waking the readers of this batch.
    boost::asio::post(socket_->get_executor(), [self = shared_from_this()] {
        if (!self->stopped_) self->drain();
    });
}

// ---------------------------------------------------------------------------

namespace {

// Shared by all sockets of the process and never set back to true. Relaxed order is enough: a
// thread that sees the old value only makes one more failed attempt.
std::atomic<bool> segmentation_works{true};

// Waits a little for room in the socket buffer; false when none came.
bool wait_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    // Blocks the calling thread for up to 10 ms. An error on the socket also counts as ready, and
    // the next send then reports it.
    return ::poll(&p, 1, 10) > 0;
}

boost::system::error_code send_segmented(int fd, const Udp::endpoint& to, base::ByteView packets,
                                         std::size_t segment) {
    iovec iov{const_cast<std::uint8_t*>(packets.data()), packets.size()};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(to.data());
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    // Aligned because a cmsghdr is written in place at its start.
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    // A lone packet goes out as a plain datagram. For a longer run the kernel cuts the buffer
    // every segment bytes, and the last piece may be shorter.
    if (packets.size() > segment) {
        h.msg_control = control.data();
        h.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::sendmsg(fd, &h, 0) >= 0) return {};
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) continue;
        break;
    }
    return last_error();
}

boost::system::error_code send_each(int fd, const Udp::endpoint& to, base::ByteView packets, std::size_t segment) {
    std::array<iovec, UdpBatchSender::max_segments> iov;
    std::array<mmsghdr, UdpBatchSender::max_segments> headers;
    std::size_t count = 0;
    // With 3000 bytes and segment 1200 the entries start at 0, 1200 and 2400, the last one 600
    // bytes long. A run must not hold more than max_segments packets.
    for (std::size_t at = 0; at < packets.size() && count < iov.size(); at += segment, ++count) {
        const std::size_t len = std::min(segment, packets.size() - at);
        iov[count] = {const_cast<std::uint8_t*>(packets.data() + at), len};
        headers[count] = {};
        headers[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
        headers[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        headers[count].msg_hdr.msg_iov = &iov[count];
        headers[count].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    int stalls = 0;
    while (sent < count) {
        // The kernel may accept only part of the run: if 6 of 10 go, the next call starts at
        // header 6 with 4 left.
        int n = ::sendmmsg(fd, headers.data() + sent, static_cast<unsigned>(count - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // Stalls add up over the whole run and progress does not reset them, so the third full
        // buffer gives up after at most two waits. Packets already accepted stay sent even though
        // an error is returned.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls < 3 && wait_writable(fd)) continue;
        return last_error();
    }
    return {};
}

}  // namespace

boost::system::error_code UdpBatchSender::send(int fd, const Udp::endpoint& to, base::ByteView packets,
                                               std::size_t segment) {
    // A zero segment would keep the loop in send_each from advancing through the packets.
    if (packets.empty() || segment == 0) return {};
    // One packet needs no segmentation, so its errors must not switch the offload off.
    if (packets.size() <= segment) return send_segmented(fd, to, packets, segment);
    if (segmentation_works.load(std::memory_order_relaxed)) {
        auto ec = send_segmented(fd, to, packets, segment);
        // EIO: the device cannot checksum segments; EINVAL/ENOPROTOOPT: no
        // offload in this kernel. Either way the per-datagram path takes over.
        if (ec.value() != EIO && ec.value() != EINVAL && ec.value() != ENOPROTOOPT) return ec;
        // The refused sendmsg sent nothing, so the whole run can be sent again below without
        // duplicates.
        segmentation_works.store(false, std::memory_order_relaxed);
    }
    return send_each(fd, to, packets, segment);
}

// ---------------------------------------------------------------------------

PlainUdpSocket::PlainUdpSocket(std::shared_ptr<Udp::socket> socket)
    : socket_(std::move(socket)), shared_(std::make_shared<Shared>()) {
    // Captures the shared state and not this, because a delivery may still run after the
    // PlainUdpSocket is gone.
    loop_ = UdpReceiveLoop::start(socket_, [shared = shared_](base::ByteView datagram, const Endpoint& from,
                                                              const Endpoint& local) {
        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(shared->mutex);
            // The copied pointer keeps the handler alive through the call, which runs outside the
            // lock, so a handler may itself call set_handler. Datagrams arriving while none is set
            // are dropped.
            handler = shared->handler;
        }
        if (handler && *handler) (*handler)(datagram, from, local);
    });
}

IoResult<std::shared_ptr<PlainUdpSocket>> PlainUdpSocket::bind(const boost::asio::any_io_executor& executor,
                                                               const Udp::endpoint& local) {
    // The strand keeps the loop's handlers from overlapping when several threads run the executor.
    auto socket = bind_udp_socket(boost::asio::make_strand(executor), local);
    if (!socket) return std::unexpected(socket.error());
    return std::make_shared<PlainUdpSocket>(std::make_shared<Udp::socket>(std::move(*socket)));
}

// The handler is cleared first so that no later datagram reaches it while the posted stop is
// pending. A call that already copied the handler may still be running when this returns.
PlainUdpSocket::~PlainUdpSocket() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->handler.reset();
    }
    loop_->stop();
}

void PlainUdpSocket::set_handler(Handler handler) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(shared);
}

// Gives a default-constructed endpoint when the query fails.
Udp::endpoint PlainUdpSocket::local_endpoint() const {
    boost::system::error_code ec;
    return socket_->local_endpoint(ec);
}

}  // namespace bv::session::quic
