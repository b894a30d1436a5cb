#pragma once
// A running host agent for the agent's tests (real password records,
// "lockout.txt" in a temporary folder, an in-memory trust store and a person
// who answers at once), and the controller's side by hand: raw QUIC and TCP
// clients whose TLS settings a test may spoil, and the controller handshake
// run over them.

#include "controller_agent.hpp"

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/lan/agent.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/lan/controller_start.hpp>
#include <bv/session/controller_handshake.hpp>
#include <bv/session/host_services.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bv::lan::agent_testing {

using namespace std::chrono_literals;
namespace quic = session::quic;
namespace ip = boost::asio::ip;

using testing::agent_password;

inline runtime::Runtime& rt() { return runtime::shared_runtime(); }

// Through optional: a future needs a default-constructible value.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Runs a task on its own strand; the future gives its result.
template <typename T>
std::future<std::optional<T>> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt().make_strand(), as_optional(std::move(task)), boost::asio::use_future);
}
inline std::future<void> start_void(boost::asio::awaitable<void> task) {
    return boost::asio::co_spawn(rt().make_strand(), std::move(task), boost::asio::use_future);
}
template <typename T>
T block(boost::asio::awaitable<T> task) {
    return std::move(*start(std::move(task)).get());
}

// Polls until `done` holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// The in-memory trust store, noting the threads on which keys were
// remembered.
class WatchedTrustStore final : public session::TrustStore {
public:
    bool is_known(const crypto::PublicKey& key) const override { return memory.is_known(key); }
    bool is_refused(const crypto::PublicKey& key) const override { return memory.is_refused(key); }
    void remember(const crypto::PublicKey& key) override {
        {
            std::lock_guard lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
        }
        memory.remember(key);
    }
    std::vector<std::thread::id> remembering_threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    session::MemoryTrustStore memory;

private:
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

struct HostOptions {
    SocketAddress address{boost::asio::ip::address_v6::any(), 0};
    bool quic = true;
    bool tcp = true;
    std::chrono::nanoseconds admission_timeout = default_admission_timeout;
    bool answer = true;  // the person's answer to every prompt
};

class Host {
public:
    explicit Host(HostOptions options = {});
    // Drops the event receiver and waits for the accept loop to end.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::uint16_t port() const { return local_.port(); }
    const SocketAddress& local_addr() const { return local_; }
    // The agent's port on the IPv4 and IPv6 loopback addresses.
    SocketAddress v4() const;
    SocketAddress v6() const;
    const crypto::TlsIdentity& identity() const { return *tls_; }

    // The next event within `limit`.
    std::optional<AgentEvent> next_event(std::chrono::milliseconds limit = 10s);
    // None arrives within `limit`.
    bool quiet(std::chrono::milliseconds limit = 300ms);

    AdmissionPermits& permits() { return *permits_; }
    AgentShared& shared() { return *shared_; }
    session::MemoryTrustStore& trust() { return trust_->memory; }
    const WatchedTrustStore& watched_trust() const { return *trust_; }
    const session::SlotFlag& slot_flag() const { return flag_; }
    const std::optional<AgentHandle>& handle() const { return handle_; }
    // The socket QUIC and STUN share; null without QUIC.
    const NatSocketPtr& nat_socket() const { return nat_socket_; }
    std::vector<session::PromptRequest> prompts() const;

    // The host service going away: the receiver goes, the loop ends.
    void drop_events();
    // True once the accept loop has returned, within `limit`.
    bool loop_ended(std::chrono::milliseconds limit = 10s);

private:
    testing::TempFolder folder_{"bv-agent"};
    std::shared_ptr<const crypto::TlsIdentity> tls_;
    std::shared_ptr<WatchedTrustStore> trust_;
    struct Prompts {
        std::mutex mutex;
        std::vector<session::PromptRequest> requests;
    };
    std::shared_ptr<Prompts> prompts_ = std::make_shared<Prompts>();
    SocketAddress local_;
    std::shared_ptr<AdmissionPermits> permits_;
    std::shared_ptr<AgentShared> shared_;
    session::SlotFlag flag_;
    std::optional<AgentHandle> handle_;
    NatSocketPtr nat_socket_;
    // Kept to wait at the end until the agent's connections have closed.
    std::optional<quic::Endpoint> endpoint_;
    std::optional<AgentEventReceiver> events_;
    std::future<void> loop_;
};

// ---------------------------------------------------------------------------
// The controller's side.

struct ClientTls {
    bool certificate = true;
    std::vector<std::string> alpn;  // empty: the session ALPN
};

// The controller's TLS settings for `identity`, spoilt as asked.
crypto::TlsConfig controller_tls(const crypto::TlsIdentity& identity, const ClientTls& spoil = {});

// A QUIC client endpoint of its own on [::]:0, or on port 0 of `from`.
class QuicClient {
public:
    // A fresh identity of its own when none is given.
    explicit QuicClient(const ClientTls& spoil = {}, const crypto::TlsIdentity* identity = nullptr,
                        std::optional<ip::address> from = std::nullopt);
    ~QuicClient();
    const crypto::TlsIdentity& identity() const { return *tls_; }
    // A connection whose QUIC handshake has completed, or why not. Nothing
    // when it has not completed within `limit`.
    quic::QuicResult<quic::Connection> connect(const SocketAddress& agent);
    std::optional<quic::Connection> connect(const SocketAddress& agent, std::chrono::milliseconds limit);

private:
    std::optional<crypto::TlsIdentity> own_;
    const crypto::TlsIdentity* tls_;
    std::shared_ptr<quic::PlainUdpSocket> socket_;
    std::optional<quic::Endpoint> endpoint_;
};

// How the connection ended: the agent may close it before or after the
// client has seen its handshake complete.
quic::CloseReason end_of(quic::QuicResult<quic::Connection>& connected);

// A plain TCP connection to the agent, no TLS yet; from port 0 of `from`
// when given.
session::Socket tcp_connect(const SocketAddress& agent, std::optional<ip::address> from = std::nullopt);

struct TlsClient {
    session::Socket socket;
    session::SharedTls tls;
    Bytes leftover;
};
// TCP and then the TLS handshake; nothing when either fails.
std::optional<TlsClient> tls_connect(const SocketAddress& agent, const crypto::TlsIdentity& identity,
                                     const ClientTls& spoil = {}, std::optional<ip::address> from = std::nullopt);
// True once the peer has closed the plain TCP connection (end of stream or
// reset) within `limit`.
bool tcp_closed_by_peer(session::Socket& socket, std::chrono::milliseconds limit = 10s);

struct ControllerOptions {
    std::string name = "test controller";
    std::string password = std::string(agent_password);
    std::uint32_t permissions = 0x1FF;
};

// The controller's handshake over an established QUIC connection (it opens
// the control stream).
session::QuicOutcome controller_quic(quic::Connection connection, const crypto::TlsIdentity& identity,
                                     const std::filesystem::path& folder, ControllerOptions options = {});
// The same over a TLS connection.
session::TcpOutcome controller_tcp(TlsClient client, const crypto::TlsIdentity& identity,
                                   const std::filesystem::path& folder, ControllerOptions options = {});

}  // namespace bv::lan::agent_testing
