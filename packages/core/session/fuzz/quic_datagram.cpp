// Arbitrary datagrams into a server endpoint: nothing may crash it, and
// whatever they start must stay bounded.
#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <ctime>

namespace {

using namespace bv::session::quic;

// A socket whose datagrams come from the fuzzer. The peers it names all
// share one port number that `sink` holds on every IPv4 address, so what the
// endpoint answers reaches no other program's socket.
class FuzzSocket final : public DatagramSocket {
public:
    explicit FuzzSocket(boost::asio::io_context& io)
        : socket_(io, Udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          sink_(io, Udp::endpoint(boost::asio::ip::address_v4::any(), 0)) {
        socket_.non_blocking(true);
    }
    std::uint16_t peer_port() const { return sink_.local_endpoint().port(); }
    Udp::socket& socket() override { return socket_; }
    void set_handler(Handler handler) override { handler_ = std::move(handler); }
    void deliver(bv::base::ByteView datagram, const Endpoint& from) {
        if (handler_) handler_(datagram, from, socket_.local_endpoint());
    }

private:
    Udp::socket socket_;
    Udp::socket sink_;  // never read: once its buffer is full, answers are dropped
    Handler handler_;
};

struct Fixture {
    boost::asio::io_context io;
    std::shared_ptr<FuzzSocket> socket = std::make_shared<FuzzSocket>(io);
    std::optional<Endpoint> endpoint;

    Fixture() {
        auto identity = bv::crypto::load_tls_identity(*bv::crypto::generate_identity(),
                                                      static_cast<std::uint64_t>(std::time(nullptr)));
        if (!identity) std::abort();
        auto tls = bv::crypto::server_tls_config(*identity, bv::crypto::new_device_cert_verifier());
        if (!tls) std::abort();
        auto ep = Endpoint::create(socket, EndpointConfig{*tls, std::nullopt, {}, {}});
        if (!ep) std::abort();
        endpoint.emplace(std::move(*ep));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    // The first two bytes pick the sender's address within 127.0.0.0/8, so
    // that inputs can speak for several peers; the rest is the datagram.
    boost::asio::ip::address_v4::bytes_type from{127, 0, 0, 1};
    if (size >= 2) {
        from[1] = data[0];
        from[2] = data[1];
        data += 2;
        size -= 2;
    }
    fixture.socket->deliver(bv::base::ByteView(data, size),
                            Udp::endpoint(boost::asio::ip::address_v4(from), fixture.socket->peer_port()));
    // The context stops whenever it runs out of work, which every input
    // that starts nothing lets happen; without the restart no later input's
    // handlers (its answers, its connection's end) would run.
    fixture.io.restart();
    fixture.io.poll();
    return 0;
}
