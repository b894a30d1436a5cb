// A TLS peer over TCP on 127.0.0.1 with a fresh device identity, for tests
// of the TLS layer across two processes.
//
//   bv_crypto_tls_peer server PARTNER_ID SESSION_ID_HEX
//   bv_crypto_tls_peer client PORT PARTNER_ID SESSION_ID_HEX
//
// The server prints "port N" once it listens. After the handshake each end
// prints "alpn V", "version NAME", "context HEX" (the channel-binding record,
// the server being the agent) and "binding HEX"; then the client sends one
// line, the server echoes it and closes, each printing "received TEXT" and
// "closed" when the peer's close_notify arrives. Failures print "error TEXT"
// and exit with 1.

#include <bv/base/bytes.hpp>
#include <bv/crypto/tls.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace bv::crypto;
using bv::base::Bytes;

namespace {

[[noreturn]] void die(const std::string& text) {
    std::printf("error %s\n", text.c_str());
    std::fflush(stdout);
    std::exit(1);
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class Peer {
public:
    Peer(int fd, TlsSession tls) : fd_(fd), tls_(std::move(tls)) {}

    void flush() {
        Bytes out = tls_.take_pending_records();
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
            if (n <= 0) die("socket write failed");
            done += std::size_t(n);
        }
    }

    // Reads once from the socket and processes what came; false at EOF.
    bool pump() {
        std::uint8_t buffer[16384];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) die("socket read failed");
        if (n == 0) return false;
        tls_.receive({buffer, std::size_t(n)});
        auto processed = tls_.process();
        if (!processed) {
            flush();  // the alert
            die(processed.error().tls_text());
        }
        tls_.read_plaintext(plaintext_);
        flush();
        return true;
    }

    void handshake() {
        if (auto started = tls_.process(); !started) die(started.error().tls_text());
        flush();
        while (tls_.is_handshaking())
            if (!pump()) die("the peer closed during the handshake");
    }

    std::string read_line() {
        for (;;) {
            auto end = std::find(plaintext_.begin(), plaintext_.end(), std::uint8_t('\n'));
            if (end != plaintext_.end()) {
                std::string line(plaintext_.begin(), end);
                plaintext_.erase(plaintext_.begin(), end + 1);
                return line;
            }
            if (tls_.peer_closed() || !pump()) die("the peer closed before a full line");
        }
    }

    void write(const std::string& text) {
        if (tls_.write_plaintext(bv::base::as_bytes(text)) != text.size()) die("TLS refused plaintext");
        flush();
    }

    void wait_for_close() {
        while (!tls_.peer_closed())
            if (!pump()) die("no close_notify before EOF");
        say("closed");
    }

    void close() {
        tls_.send_close_notify();
        flush();
    }

    TlsSession& tls() { return tls_; }

private:
    int fd_;
    TlsSession tls_;
    Bytes plaintext_;
};

void report(TlsSession& tls, std::uint32_t partner_id, const Bytes& session_id, bool agent,
            const Bytes& own_certificate) {
    auto alpn = tls.alpn_protocol();
    auto version = parse_alpn(alpn ? std::optional<bv::base::ByteView>(*alpn) : std::nullopt, 1);
    if (!version) die("no session ALPN");
    say("alpn " + std::to_string(*version));
    say(std::string("version ") + gnutls_protocol_get_name(gnutls_protocol_get_version(tls.native())));
    auto peer = tls.peer_certificates();
    if (peer.size() != 1) die("expected one peer certificate");
    const Bytes& agent_cert = agent ? own_certificate : peer[0];
    const Bytes& controller_cert = agent ? peer[0] : own_certificate;
    auto context = binding_context(partner_id, std::span<const std::uint8_t, 16>(session_id.data(), 16), agent_cert,
                                   controller_cert);
    say("context " + bv::base::to_hex(context));
    auto value = binding_value(tls, context);
    if (!value) die("exporter refused");
    say("binding " + bv::base::to_hex(*value));
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
    return fd;
}

int accept_one() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("listen failed");
    say("port " + std::to_string(ntohs(addr.sin_port)));
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) die("accept failed");
    ::close(listener);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::string role = argc > 1 ? argv[1] : "";
    const bool server = role == "server";
    if (!(server && argc == 4) && !(role == "client" && argc == 5)) {
        std::fprintf(stderr, "usage: %s server PARTNER_ID SESSION_ID_HEX | client PORT PARTNER_ID SESSION_ID_HEX\n",
                     argv[0]);
        return 2;
    }
    ::alarm(30);  // never outlive a stuck test
    auto partner_id = std::uint32_t(std::strtoul(argv[server ? 2 : 3], nullptr, 10));
    auto session_id = bv::base::from_hex(argv[server ? 3 : 4]);
    if (!session_id || session_id->size() != 16) die("session id must be 16 bytes of hex");

    auto identity = generate_identity();
    if (!identity) die(identity.error().display());
    auto tls_identity = load_tls_identity(std::move(*identity), std::uint64_t(std::time(nullptr)));
    if (!tls_identity) die(tls_identity.error().display());
    auto verifier = new_device_cert_verifier();
    auto config = server ? server_tls_config(*tls_identity, verifier) : client_tls_config(*tls_identity, verifier);
    if (!config) die(config.error().display());
    auto tls = TlsSession::create(*config);
    if (!tls) die(tls.error().display());

    int fd = server ? accept_one() : connect_to(std::uint16_t(std::strtoul(argv[2], nullptr, 10)));
    Peer peer(fd, std::move(*tls));
    peer.handshake();
    report(peer.tls(), partner_id, *session_id, server, tls_identity->certificate);
    if (server) {
        std::string line = peer.read_line();
        say("received " + line);
        peer.write(line + "\n");
        peer.close();
        peer.wait_for_close();
    } else {
        peer.write("hello over TLS\n");
        say("received " + peer.read_line());
        peer.wait_for_close();
        peer.close();
    }
    ::close(fd);
    return 0;
}
