#pragma once
// The host agent for the controller's tests: QUIC and/or TCP with TLS on
// one port of a loopback address, real password records and lockout in a
// temporary folder, the person answering yes, and each admitted session kept
// alive until the agent goes. Also the controller's side: a request with its
// own identity and "pins.txt".

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/lan/address.hpp>
#include <bv/lan/agent_session.hpp>
#include <bv/lan/controller_start.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/quic/endpoint.hpp>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bv::lan::testing {

inline constexpr std::string_view agent_password = "correct horse battery";

// The value; a failure ends the test process with its text.
template <typename T, typename E>
T must(std::expected<T, E> result, std::string_view what = "test setup") {
    if (!result) {
        std::cerr << what << " failed";
        if constexpr (requires { result.error().display(); }) std::cerr << ": " << result.error().display();
        std::cerr << "\n";
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

crypto::TlsIdentity new_tls_identity();

// A fresh temporary folder, removed with the object.
class TempFolder {
public:
    explicit TempFolder(std::string_view stem);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct AgentOptions {
    IpAddress address = boost::asio::ip::make_address("127.0.0.1");
    bool quic = true;
    bool tcp = true;
    std::uint16_t port = 0;  // 0: the system chooses (QUIC's port then serves TCP too)
    // The words of the agent's HelloAck; input and video when not given.
    std::optional<std::vector<std::string>> capabilities;
};

class TestAgent {
public:
    // The identity is the host's; a new one when absent.
    explicit TestAgent(runtime::Runtime& rt, AgentOptions options = {},
                       std::optional<crypto::TlsIdentity> identity = std::nullopt);
    ~TestAgent();
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    SocketAddress address() const;
    std::string address_text() const { return socket_address_text(address()); }
    const crypto::PublicKey& key() const;
    const crypto::TlsIdentity& identity() const;
    // Sessions admitted so far.
    std::size_t opened() const;
    // Drops the admitted sessions, which frees the host for the next one.
    void end_sessions();
    // Takes the oldest admitted session out, waiting up to `limit` for one.
    std::unique_ptr<AdmittedSession> take_session(std::chrono::seconds limit = std::chrono::seconds(30));

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Shuts the endpoint down and waits (a few seconds at most) until its
// connections are gone.
void close_endpoint(session::quic::Endpoint& endpoint);

// A controller with its own identity and "pins.txt" in `folder`, asking for
// the agent's password; the target address text is the agent's address.
DirectRequest controller_request(const std::filesystem::path& folder, const std::string& target_address);

}  // namespace bv::lan::testing
