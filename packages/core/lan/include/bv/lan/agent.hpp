#pragma once
// The host agent: the listening end of direct sessions. One UDP socket
// shared by STUN and QUIC and a TCP listener on the same port; the accept
// loop takes QUIC and TCP connections (and QUIC connections on endpoints the
// host service hands over after NAT probing), lets at most 8 be in admission
// at once and reports what happens on the host service's event queue.

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/lockout.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/lan/address.hpp>
#include <bv/lan/agent_session.hpp>
#include <bv/lan/nat_socket.hpp>
#include <bv/lan/transport.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/agent_handshake.hpp>
#include <bv/session/host_services.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/session_slot.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace bv::lan {

using session::AgentConfig;

inline constexpr std::size_t admission_limit = 8;
inline constexpr std::size_t agent_event_capacity = 16;
inline constexpr std::chrono::seconds default_admission_timeout{120};
// A handed-over endpoint waits this long for its one connection.
inline constexpr std::chrono::seconds handed_endpoint_limit{15};
// Retries with a random port after the first attempt, for port 0 only.
inline constexpr int agent_port_retries = 30;

// What the host service passes to start_agent; shared read-only by every
// task of the agent afterwards.
struct AgentSetup {
    AgentConfig config;  // the first value of the live one
    std::chrono::nanoseconds admission_timeout = default_admission_timeout;
    std::shared_ptr<const crypto::TlsIdentity> tls_identity;
    std::shared_ptr<const crypto::PasswordRecords> password_records;
    std::shared_ptr<crypto::Lockout> lockout;
    std::shared_ptr<session::TrustStore> trust_store;
    session::PromptFunction prompt;
};

// The part of the agent's state the host service changes while it runs.
struct AgentLive {
    AgentConfig config;
    std::shared_ptr<const crypto::PasswordRecords> password_records;
    bool refuse_all = false;  // every controller counts as refused
};

// AgentLive behind a reader-writer lock. Readers only copy; the lock is
// never held across a wait.
class AgentShared {
public:
    explicit AgentShared(AgentLive initial) : live_(std::move(initial)) {}

    AgentLive snapshot() const {
        std::shared_lock lock(mutex_);
        return live_;
    }
    // Runs `change` on the fields under the write lock.
    template <typename F>
    void update(F&& change) {
        std::unique_lock lock(mutex_);
        std::forward<F>(change)(live_);
    }

private:
    mutable std::shared_mutex mutex_;
    AgentLive live_;
};

// A copy of the configuration, a new reference to the password records and
// refuse_all, read together.
AgentLive agent_config_snapshot(const AgentShared& shared);

// ---------------------------------------------------------------------------
// Admission permits: a counting semaphore that is only ever tried, with two
// guards against floods. One source address holds at most half of the
// places, so one machine (or one NAT) never locks out everyone else. And a
// place whose transport handshake has not completed yet (a stalled TLS
// hello, an idle TCP connection, a QUIC handshake that went quiet) may be
// taken over by a newcomer when every place is out: the oldest such place
// goes first, since a real handshake completes in milliseconds and a
// stalled one is old by then. Places past their transport handshake are
// never taken over.

inline constexpr std::size_t admission_per_address_limit = admission_limit / 2;

namespace detail {
struct AdmissionPlace;
struct AdmissionState;
}  // namespace detail

class AdmissionPermit {
public:
    AdmissionPermit(AdmissionPermit&& other) noexcept = default;
    AdmissionPermit& operator=(AdmissionPermit&& other) noexcept;
    AdmissionPermit(const AdmissionPermit&) = delete;
    AdmissionPermit& operator=(const AdmissionPermit&) = delete;
    ~AdmissionPermit();

    // The transport handshake has completed: the place is kept from now on.
    void established();
    // Completes once a newcomer took this place over; never completes after
    // established().
    boost::asio::awaitable<void> taken_over();

private:
    friend class AdmissionPermits;
    AdmissionPermit(std::shared_ptr<detail::AdmissionState> state, std::shared_ptr<detail::AdmissionPlace> place);
    void release();
    std::shared_ptr<detail::AdmissionState> state_;
    std::shared_ptr<detail::AdmissionPlace> place_;
};

class AdmissionPermits {
public:
    AdmissionPermits(runtime::Executor executor, std::size_t capacity,
                     std::size_t per_address = admission_per_address_limit);

    // A place for a connection from `address` (compared without its port),
    // taking over the oldest place still in its transport handshake when
    // all are out; nothing when `address` already holds `per_address`
    // places or no place can be had. Never waits.
    std::optional<AdmissionPermit> try_acquire(const boost::asio::ip::address& address);
    // Permits out right now: connections in admission.
    std::size_t in_use() const;
    // Of those, the ones still in their transport handshake.
    std::size_t half_open() const;
    std::size_t capacity() const;

private:
    std::shared_ptr<detail::AdmissionState> state_;
};

// ---------------------------------------------------------------------------
// Events for the host service.

struct AgentEvent {
    // The handshake succeeded; the host service owns the session now.
    struct Admitted {
        std::unique_ptr<AdmittedSession> session;
    };
    // The connection failed or was refused before admission.
    struct Ended {
        SocketAddress address;
        std::uint32_t code = 0;  // an ErrorCode
        Transport transport = Transport::Quic;
        friend bool operator==(const Ended&, const Ended&) = default;
    };
    // A connection was taken into admission.
    struct Arrived {
        SocketAddress address;
        Transport transport = Transport::Quic;
        friend bool operator==(const Arrived&, const Arrived&) = default;
    };
    // Turned away: the admission limit was reached.
    struct TooManyStarts {
        SocketAddress address;
        friend bool operator==(const TooManyStarts&, const TooManyStarts&) = default;
    };

    std::variant<Admitted, Ended, Arrived, TooManyStarts> value;

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
};

// The sending side of a queue, shared by copies; when the last copy goes the
// queue closes, so its receiver sees the end.
template <typename T>
class ClosingSender {
public:
    explicit ClosingSender(std::shared_ptr<runtime::BoundedQueue<T>> queue)
        : life_(std::make_shared<Life>(std::move(queue))) {}

    runtime::BoundedQueue<T>& queue() const { return *life_->queue; }

private:
    struct Life {
        explicit Life(std::shared_ptr<runtime::BoundedQueue<T>> q) : queue(std::move(q)) {}
        Life(const Life&) = delete;
        Life& operator=(const Life&) = delete;
        ~Life() { queue->close(); }
        std::shared_ptr<runtime::BoundedQueue<T>> queue;
    };
    std::shared_ptr<Life> life_;
};

namespace detail {
// Closed (never written) when the event receiver goes away.
using GoneSignal = runtime::BoundedQueue<bool>;
}  // namespace detail

class AgentEventReceiver;

class AgentEventSender {
public:
    // Without waiting; false (the event dropped) when the queue is full or
    // its receiver is gone.
    bool offer(AgentEvent event) const { return sender_.queue().try_send(std::move(event)); }
    // Waits for room; false when the receiver is gone.
    boost::asio::awaitable<bool> send(AgentEvent event) const;
    // Completes once the receiver is gone.
    boost::asio::awaitable<void> receiver_gone() const;
    bool is_receiver_gone() const { return gone_->is_closed(); }

private:
    friend std::pair<AgentEventSender, AgentEventReceiver> make_agent_events(runtime::Executor, std::size_t);
    AgentEventSender(ClosingSender<AgentEvent> sender, std::shared_ptr<detail::GoneSignal> gone)
        : sender_(std::move(sender)), gone_(std::move(gone)) {}
    ClosingSender<AgentEvent> sender_;
    std::shared_ptr<detail::GoneSignal> gone_;
};

class AgentEventReceiver {
public:
    AgentEventReceiver(AgentEventReceiver&&) noexcept = default;
    AgentEventReceiver& operator=(AgentEventReceiver&& other) noexcept {
        if (this != &other) {
            release();
            queue_ = std::move(other.queue_);
            gone_ = std::move(other.gone_);
        }
        return *this;
    }
    // Dropping the receiver ends the agent's accept loop.
    ~AgentEventReceiver() { release(); }

    // The next event; nothing once every sender is gone.
    boost::asio::awaitable<std::optional<AgentEvent>> receive();
    std::optional<AgentEvent> try_receive() { return queue_->try_receive(); }

private:
    friend std::pair<AgentEventSender, AgentEventReceiver> make_agent_events(runtime::Executor, std::size_t);
    AgentEventReceiver(std::shared_ptr<runtime::BoundedQueue<AgentEvent>> queue,
                       std::shared_ptr<detail::GoneSignal> gone)
        : queue_(std::move(queue)), gone_(std::move(gone)) {}
    void release() {
        if (queue_) queue_->discard();
        if (gone_) gone_->close();
        queue_.reset();
        gone_.reset();
    }
    std::shared_ptr<runtime::BoundedQueue<AgentEvent>> queue_;
    std::shared_ptr<detail::GoneSignal> gone_;
};

// The host service's event queue (16 entries).
std::pair<AgentEventSender, AgentEventReceiver> make_agent_events(runtime::Executor executor,
                                                                  std::size_t capacity = agent_event_capacity);

// ---------------------------------------------------------------------------
// The agent.

// The TLS server settings of the agent for QUIC, with the transport
// parameters of direct sessions.
struct QuicServerSettings {
    crypto::TlsConfig tls;
    session::quic::TransportConfig transport;
};

using CommandQueue = runtime::BoundedQueue<session::quic::Endpoint>;
using CommandSender = ClosingSender<session::quic::Endpoint>;

struct AgentError {
    enum class Kind { Tls, Socket, NoListener };
    Kind kind = Kind::NoListener;
    std::string text;      // Tls
    std::error_code error; // Socket

    // "TLS settings: {}", "socket: {}", "no listener asked for".
    std::string display() const;
    friend bool operator==(const AgentError&, const AgentError&) = default;
};

struct Agent {
    std::optional<boost::asio::ip::tcp::acceptor> tcp_listener;  // when TCP was asked for
    std::optional<QuicServerSettings> quic_server_settings;      // when QUIC was asked for
    SocketAddress local_addr;  // the TCP listener's when TCP is on, else the endpoint's
    std::shared_ptr<const AgentSetup> setup;
    std::shared_ptr<AgentShared> shared;
    session::SlotFlag session_flag;
    std::shared_ptr<AdmissionPermits> admission_permits;
    // The agent's own sending side, dropped when the accept loop starts.
    std::optional<CommandSender> command_sender;
    std::shared_ptr<CommandQueue> commands;
    std::optional<session::quic::Endpoint> endpoint;  // on nat_socket, when QUIC was asked for
    NatSocketPtr nat_socket;                           // null when QUIC was not asked for
};

// A port in 49152 to 65535 (the two top bits set).
std::uint16_t random_agent_port();

// Binds the listeners on one address. QUIC first: its UDP port is then used
// for TCP, so both share the port the system chose for port 0. For a
// requested port 0 a failure of either with "address in use" or "permission
// denied" is retried on a random port, at most 30 times.
std::expected<Agent, AgentError> start_agent(runtime::Executor executor, const SocketAddress& address, bool quic,
                                             bool tcp, AgentSetup setup);

using BindAttempt = std::function<std::expected<Agent, AgentError>(std::uint16_t port)>;
// The retry rule of start_agent: `attempt` with the requested port, then
// with ports from `next_port` while the rule allows.
std::expected<Agent, AgentError> bind_with_retries(std::uint16_t requested_port, const BindAttempt& attempt,
                                                   const std::function<std::uint16_t()>& next_port = random_agent_port);

// Accepts until the event receiver is gone; then its endpoint takes no more
// connections. Admission tasks and admitted sessions outlive it.
boost::asio::awaitable<void> agent_accept_loop(Agent agent, AgentEventSender events);

// ---------------------------------------------------------------------------
// Handing over endpoints after NAT probing.

// What the host service keeps to hand over endpoints.
struct AgentHandle {
    QuicServerSettings settings;
    CommandSender commands;
};

// Absent when the agent has no QUIC server settings.
std::optional<AgentHandle> agent_handle(const Agent& agent);

// A QUIC endpoint with the agent's server settings on a socket that won a
// probing race, sent to the accept loop; it takes at most one connection
// there within 15 s. Fails with "the agent has stopped" once the loop has
// ended, or with the endpoint's error.
std::expected<void, std::string> hand_over_socket(const AgentHandle& handle, NatSocketPtr socket);

}  // namespace bv::lan
