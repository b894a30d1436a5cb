#pragma once
// The UDP socket under a QUIC endpoint. The socket's owner runs the receive
// loop and hands every datagram that is not its own business (for the
// NatSocket: not STUN) to the handler; the endpoint sends through the
// socket's native handle in batches.

#include <bv/base/bytes.hpp>

#include <boost/asio/ip/udp.hpp>

#include <functional>

namespace bv::session::quic {

class DatagramSocket {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    // Called on the socket's executor for each received datagram; `local` is
    // the address the datagram was sent to (IP_PKTINFO), when known.
    using Handler = std::function<void(base::ByteView datagram, const Endpoint& from, const Endpoint& local)>;

    virtual ~DatagramSocket() = default;
    // The non-blocking socket itself: sends go straight to its native handle.
    virtual boost::asio::ip::udp::socket& socket() = 0;
    // Replaces the handler of received datagrams; an empty handler drops them.
    virtual void set_handler(Handler handler) = 0;
};

}  // namespace bv::session::quic
