#pragma once
// Test peers for STUN: answers built by hand, a scripted UDP responder, and
// a real STUN server (coturn) run as a child process.

#include <bv/base/bytes.hpp>
#include <bv/lan/nat_socket.hpp>
#include <bv/lan/stun.hpp>
#include <bv/runtime/runtime.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace bv::lan::testing {

inline runtime::Runtime& rt() { return runtime::shared_runtime(); }
inline SocketAddress addr(const char* ip, std::uint16_t port) {
    return {boost::asio::ip::make_address(ip), port};
}
// A NatSocket on `ip` with a system-chosen port.
NatSocketPtr bound_nat_socket(const char* ip = "127.0.0.1");

struct Attribute {
    std::uint16_t type;
    base::Bytes value;
};

// A Binding Success Response (or any type) with these attributes, padded;
// `length` overrides the header's length field.
base::Bytes stun_message(std::uint16_t type, const TransactionId& id, const std::vector<Attribute>& attributes,
                         std::optional<std::uint16_t> length = std::nullopt);
base::Bytes mapped_value(const SocketAddress& address);
base::Bytes xor_mapped_value(const SocketAddress& address, const TransactionId& id);
TransactionId make_id(std::uint8_t fill);

// A UDP socket on `ip` that answers each datagram by `answer` (nothing when
// it returns nothing), on a thread of its own. Counts what it received.
class ScriptedPeer {
public:
    using Answer = std::function<std::optional<base::Bytes>(base::ByteView request, const SocketAddress& from)>;
    ScriptedPeer(const std::string& ip, Answer answer);
    ~ScriptedPeer();
    SocketAddress address() const { return address_; }
    int received() const { return received_.load(); }
    // What arrived, in order.
    std::vector<base::Bytes> datagrams() const;

    // Answers every Binding Request with a response that maps it to `seen`
    // (by default the request's source).
    static Answer stun_server(std::optional<SocketAddress> seen = std::nullopt);
    static Answer silent() {
        return [](base::ByteView, const SocketAddress&) { return std::nullopt; };
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    SocketAddress address_;
    Answer answer_;
    std::atomic<int> received_{0};
    mutable std::mutex mutex_;
    std::vector<base::Bytes> datagrams_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// turnserver on PATH, if any.
std::optional<std::string> find_turnserver();

// coturn in STUN-only mode on ip:port of a free port, killed on destruction.
class Coturn {
public:
    // Started and answering, or nothing (with the reason in `why`).
    static std::optional<Coturn> start(const std::string& ip, std::string& why);
    Coturn(Coturn&& other) noexcept : pid_(std::exchange(other.pid_, -1)), address_(other.address_), dir_(std::move(other.dir_)) {}
    Coturn& operator=(Coturn&&) = delete;
    ~Coturn();
    SocketAddress address() const { return address_; }
    std::string host_and_port() const;

private:
    Coturn(pid_t pid, SocketAddress address, std::string dir) : pid_(pid), address_(address), dir_(std::move(dir)) {}
    pid_t pid_ = -1;
    SocketAddress address_;
    std::string dir_;
};

}  // namespace bv::lan::testing
