#pragma once
// The one UDP socket of a port that carries both QUIC and NAT traversal.
// STUN datagrams are taken out on receipt and matched against pending
// binding requests or the single awaited probe; everything else goes to the
// QUIC handler.
//
// Thread safety: every member may be called from any thread. The receive
// loop runs on the socket's own strand; the transaction map and the probe
// waiter have a lock each, held only for the update itself.

#include <bv/lan/stun.hpp>
#include <bv/lan/timeline.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/quic/datagram_socket.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace bv::lan {

template <typename T>
using SocketResult = std::expected<T, std::error_code>;

// Binds unchanged, except that [::] (any port) becomes a dual-stack listener
// with IPV6_V6ONLY switched off, as for the UDP socket beside it.
// Backlog 128.
SocketResult<boost::asio::ip::tcp::acceptor> bind_tcp_listener(runtime::Executor executor,
                                                               const boost::asio::ip::tcp::endpoint& address);

struct StunError {
    enum class Kind {
        NoAnswer,        // the server at `server` did not answer in time
        NoServer,        // no server could be asked
        ResolverFailed,  // the resolving task itself failed
    };
    Kind kind = Kind::NoServer;
    SocketAddress server;
    std::string detail;  // ResolverFailed: what went wrong

    std::string display() const;
    friend bool operator==(const StunError&, const StunError&) = default;
};

struct StunDiscovery {
    SocketAddress mapped;  // as the first answering server saw this socket
    bool hard_nat = false;
    friend bool operator==(const StunDiscovery&, const StunDiscovery&) = default;
};

// The two public servers asked when the caller names none, in order.
const std::vector<std::string>& default_stun_servers();

class NatSocket final : public session::quic::DatagramSocket {
public:
    struct Shared;

    // Takes over a bound socket, makes it non-blocking and starts receiving
    // on a strand of the socket's executor.
    static SocketResult<std::shared_ptr<NatSocket>> create(boost::asio::ip::udp::socket socket);

    explicit NatSocket(std::shared_ptr<Shared> shared);
    // Stops the handler; the socket closes once the receive loop has ended
    // on its strand, after the destructor has returned.
    ~NatSocket() override;
    NatSocket(const NatSocket&) = delete;
    NatSocket& operator=(const NatSocket&) = delete;

    // DatagramSocket
    boost::asio::ip::udp::socket& socket() override;
    void set_handler(Handler handler) override;

    // One datagram, best effort: errors are dropped. An IPv4 destination is
    // written IPv4-mapped when this socket is IPv6.
    void send_to(const SocketAddress& destination, base::ByteView bytes);
    // 0 when the socket cannot tell.
    std::uint16_t local_port() const;
    // Every IPv4 address; IPv6 only from an IPv6 socket.
    bool can_reach(const SocketAddress& destination) const;

    // Awaits one Binding Indication from `peer` (any port) carrying `id`; the
    // receiver gets its source address, or nothing once the wait is replaced
    // or cleared. Replaces an earlier wait.
    runtime::OneShot<SocketAddress>::Receiver expect_probe(const IpAddress& peer, const TransactionId& id);
    void clear_probe();

    // While the returned guard lives, every Binding Indication from `peer`
    // (any port) that no probe wait takes is answered at once with one
    // Binding Indication under its id, sent back to its source. The easy
    // side of birthday probing sprays from this socket; a datagram of the
    // spray that passed the hard side's NAT before the probe socket it aimed
    // at had opened its mapping is lost there, but it has opened this side's
    // NAT for that port, so that socket's own probe arrives here and the
    // answer gets through. One answer per datagram and only toward `peer`,
    // so nobody else can be made a target. Marks "answered <port>" for the
    // first one. Several guards may be out at once.
    class ProbeAnswers {
    public:
        ProbeAnswers(ProbeAnswers&& other) noexcept;
        ProbeAnswers& operator=(ProbeAnswers&&) = delete;
        ProbeAnswers(const ProbeAnswers&) = delete;
        ProbeAnswers& operator=(const ProbeAnswers&) = delete;
        ~ProbeAnswers();

    private:
        friend class NatSocket;
        ProbeAnswers(std::weak_ptr<Shared> shared, std::uint64_t key) : shared_(std::move(shared)), key_(key) {}
        std::weak_ptr<Shared> shared_;
        std::uint64_t key_ = 0;
    };
    [[nodiscard]] ProbeAnswers answer_probes(const IpAddress& peer, Timeline timeline = {});

    // Binding requests still waiting for their answer.
    std::size_t pending_transactions() const;

    // The receive-side demultiplexer for one received datagram cut into
    // segments of `stride` bytes (0 counts as 1). True when it was STUN and
    // has been consumed; false when it belongs to QUIC.
    bool consume_stun(base::ByteView datagram, std::size_t stride, const SocketAddress& from);

    // For the last holder: stops the handler and closes the socket, and
    // completes once it is closed, so the socket is gone when the holder
    // goes on rather than some time after.
    boost::asio::awaitable<void> close();

    // "NatSocket { inner: <local address> }"
    std::string debug_text() const;

    Shared& shared() { return *shared_; }

private:
    std::shared_ptr<Shared> shared_;
};

using NatSocketPtr = std::shared_ptr<NatSocket>;

// session::quic::bind_udp_socket, then NatSocket::create.
SocketResult<NatSocketPtr> bind_nat_socket_at(runtime::Executor executor, const SocketAddress& address);
// [::]:0, or 0.0.0.0:0 when that fails (only the second error is returned).
SocketResult<NatSocketPtr> bind_nat_socket(runtime::Executor executor);

// One Binding Request, sent up to 3 times 500 ms apart; the mapped address
// of the answer.
boost::asio::awaitable<std::expected<SocketAddress, StunError>> stun_request(NatSocketPtr socket,
                                                                             SocketAddress server);

// This socket's public address from the first answering server, and whether a
// second server at another IP saw a different one. `servers` are
// host-and-port texts tried in order.
boost::asio::awaitable<std::expected<StunDiscovery, StunError>> stun_discover(
    NatSocketPtr socket, std::vector<std::string> servers = default_stun_servers());

// The IPv4 results of the system resolver for a host-and-port text, resolved
// on the blocking pool.
boost::asio::awaitable<SocketResult<std::vector<SocketAddress>>> resolve_ipv4(std::string host_and_port);

}  // namespace bv::lan
