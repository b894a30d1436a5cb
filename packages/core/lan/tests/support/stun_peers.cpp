#include "support/stun_peers.hpp"

#include <bv/crypto/identity.hpp>

#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bv::lan::testing {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Plain recvfrom, so that SO_RCVTIMEO ends the wait (the library's own
// blocking receive would poll on).
template <std::size_t N>
long receive_with_timeout(udp::socket& socket, std::array<std::uint8_t, N>& buffer, udp::endpoint& from) {
    socklen_t length = socklen_t(from.capacity());
    auto n = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0, from.data(), &length);
    if (n >= 0) from.resize(length);
    return n;
}

}  // namespace

NatSocketPtr bound_nat_socket(const char* ip) {
    auto s = bind_nat_socket_at(rt().executor(), addr(ip, 0));
    if (!s) ADD_FAILURE() << "binding a NatSocket on " << ip << ": " << s.error().message();
    return s ? *s : nullptr;
}

base::Bytes stun_message(std::uint16_t type, const TransactionId& id, const std::vector<Attribute>& attributes,
                         std::optional<std::uint16_t> length) {
    base::Bytes body;
    for (const auto& a : attributes) {
        base::put_be<std::uint16_t>(body, a.type);
        base::put_be<std::uint16_t>(body, std::uint16_t(a.value.size()));
        base::append(body, a.value);
        while (body.size() % 4) body.push_back(0);
    }
    auto header = stun_header(type, id);
    const auto l = length.value_or(std::uint16_t(body.size()));
    header[2] = std::uint8_t(l >> 8);
    header[3] = std::uint8_t(l);
    body.insert(body.begin(), header.begin(), header.end());
    return body;
}

base::Bytes mapped_value(const SocketAddress& address) {
    base::Bytes v{0, std::uint8_t(address.address().is_v4() ? 1 : 2)};
    base::put_be<std::uint16_t>(v, address.port());
    if (address.address().is_v4()) {
        auto b = address.address().to_v4().to_bytes();
        v.insert(v.end(), b.begin(), b.end());
    } else {
        auto b = address.address().to_v6().to_bytes();
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

base::Bytes xor_mapped_value(const SocketAddress& address, const TransactionId& id) {
    auto v = mapped_value(address);
    const std::array<std::uint8_t, 4> cookie{0x21, 0x12, 0xA4, 0x42};
    v[2] ^= cookie[0];
    v[3] ^= cookie[1];
    for (std::size_t i = 4; i < v.size(); ++i) v[i] ^= i < 8 ? cookie[i - 4] : id[i - 8];
    return v;
}

TransactionId make_id(std::uint8_t fill) {
    TransactionId id;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::uint8_t(fill + i);
    return id;
}

ScriptedPeer::ScriptedPeer(const std::string& ip, Answer answer)
    : socket_(io_, udp::endpoint(asio::ip::make_address(ip), 0)), answer_(std::move(answer)) {
    address_ = socket_.local_endpoint();
    timeval tv{0, 50'000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
        std::array<std::uint8_t, 2048> buffer;
        while (!stop_) {
            udp::endpoint from;
            boost::system::error_code ec;
            auto n = receive_with_timeout(socket_, buffer, from);
            if (n < 0) continue;
            base::ByteView got(buffer.data(), std::size_t(n));
            {
                std::lock_guard lock(mutex_);
                datagrams_.emplace_back(got.begin(), got.end());
            }
            ++received_;
            if (auto reply = answer_(got, from)) socket_.send_to(asio::buffer(*reply), from, 0, ec);
        }
    });
}

ScriptedPeer::~ScriptedPeer() {
    stop_ = true;
    thread_.join();
}

std::vector<base::Bytes> ScriptedPeer::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

ScriptedPeer::Answer ScriptedPeer::stun_server(std::optional<SocketAddress> seen) {
    return [seen](base::ByteView request, const SocketAddress& from) -> std::optional<base::Bytes> {
        if (!is_stun(request) || stun_type(request) != stun_binding_request) return std::nullopt;
        auto id = stun_transaction_id(request);
        return stun_message(stun_binding_success, id,
                            {{stun_attr_xor_mapped_address, xor_mapped_value(seen.value_or(from), id)}});
    };
}

std::optional<std::string> find_turnserver() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        auto candidate = std::filesystem::path(dir) / "turnserver";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

namespace {

// A port that was free a moment ago.
std::uint16_t free_udp_port(const std::string& ip) {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint().port();
}

bool answers(const SocketAddress& server) {
    asio::io_context io;
    udp::socket s(io, udp::v4());
    timeval tv{0, 100'000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto request = stun_header(stun_binding_request, make_id(7));
    boost::system::error_code ec;
    s.send_to(asio::buffer(request), server, 0, ec);
    std::array<std::uint8_t, 1024> buffer;
    udp::endpoint from;
    auto n = receive_with_timeout(s, buffer, from);
    return n >= 20 && stun_type(base::ByteView(buffer.data(), std::size_t(n))) == stun_binding_success;
}

}  // namespace

std::optional<Coturn> Coturn::start(const std::string& ip, std::string& why) {
    auto binary = find_turnserver();
    if (!binary) {
        why = "turnserver (coturn) is not on PATH";
        return std::nullopt;
    }
    auto dir = std::filesystem::temp_directory_path() / ("bv-coturn-" + std::to_string(::getpid()) + "-" + ip + "-" +
                                                         std::to_string(free_udp_port(ip)));
    std::filesystem::create_directories(dir);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto port = free_udp_port(ip);
        std::vector<std::string> args{*binary,
                                      "-n",
                                      "--listening-ip=" + ip,
                                      "--listening-port=" + std::to_string(port),
                                      "--no-tls",
                                      "--no-dtls",
                                      "--stun-only",
                                      "--no-cli",
                                      "--log-file=stdout",
                                      "--simple-log",
                                      "--pidfile=" + (dir / "turnserver.pid").string(),
                                      "--userdb=" + (dir / "turndb").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const auto log = (dir / "turnserver.log").string();
        pid_t pid = ::fork();
        if (pid == 0) {
            // Ends with the test process even when that one is killed.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execv(binary->c_str(), argv.data());
            ::_exit(127);
        }
        if (pid < 0) {
            why = "turnserver could not be started";
            return std::nullopt;
        }
        Coturn server(pid, SocketAddress(asio::ip::make_address(ip), port), dir.string());
        for (int i = 0; i < 50; ++i) {
            if (answers(server.address())) return server;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                server.pid_ = -1;
                break;
            }
        }
    }
    why = "turnserver did not answer on " + ip + "; see " + dir.string();
    return std::nullopt;
}

Coturn::~Coturn() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
        int status = 0;
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) ::usleep(20'000);
    }
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Coturn::host_and_port() const { return address_.address().to_string() + ":" + std::to_string(address_.port()); }

}  // namespace bv::lan::testing
