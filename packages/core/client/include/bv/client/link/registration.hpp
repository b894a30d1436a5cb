#pragma once
// The host's registration with its server: trust in the server (a pin, or
// trust on first use remembered in "server.txt"; the link service through
// its authorities and built-in root key), the signed hello with its
// heartbeat and retries, the partner id and binding handed to the agent,
// and linking the computer to an account when the application gives a token.

#include <bv/client/host/host_shared.hpp>
#include <bv/client/link/line_task.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/signed.hpp>
#include <bv/lan/agent.hpp>
#include <bv/lan/nat_socket.hpp>
#include <bv/lan/timeline.hpp>
#include <bv/register/api.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/session/agent_handshake.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bv::client {

// ---------------------------------------------------------------------------
// The account token channel: one current value (none or a token), published
// by the host main task and read by the registration loop, which learns of
// every publication (an unchanged value too) and of the sender going away.

namespace detail {
struct TokenState;
}

class TokenReceiver;

class TokenSender {
public:
    TokenSender(TokenSender&&) noexcept = default;
    TokenSender& operator=(TokenSender&& other) noexcept;
    // Closes the channel: the receiver's wait ends.
    ~TokenSender();

    // Makes `token` the current value and wakes the receiver.
    void publish(std::optional<std::string> token);

private:
    friend std::pair<TokenSender, TokenReceiver> make_token_channel(runtime::Executor,
                                                                     std::optional<std::string>);
    explicit TokenSender(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
    void close();
    std::shared_ptr<detail::TokenState> state_;
};

class TokenReceiver {
public:
    // The current value; it counts as read from now on.
    std::optional<std::string> read();
    // A value was published since the last read.
    bool changed() const;
    bool closed() const;
    // Completes once a value was published since the last read, or the
    // sender is gone (at once when either already holds). Cancellable.
    boost::asio::awaitable<void> wait_change();

private:
    friend std::pair<TokenSender, TokenReceiver> make_token_channel(runtime::Executor,
                                                                     std::optional<std::string>);
    explicit TokenReceiver(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TokenState> state_;
    std::uint64_t read_version_ = 0;
};

// `first` is the current value at the start and counts as unread.
std::pair<TokenSender, TokenReceiver> make_token_channel(runtime::Executor executor,
                                                         std::optional<std::string> first);

// ---------------------------------------------------------------------------

// The link service as the registration recognises and trusts it. The
// defaults are the built-in ones; tests stand a server on loopback in.
struct LinkService {
    std::string host{reg::constants::link_service_host};
    std::uint16_t port = reg::constants::link_service_port;
    reg::Key32 root_key = reg::link_root_key();
    crypto::CaStore authorities = reg::constants::link_authorities();
    // The line task's STUN servers.
    std::vector<std::string> stun_servers = lan::default_stun_servers();
    // The line task's marks, for a benchmark.
    lan::Timeline timeline;
};

// The server once trust in it has been established.
struct ServerLink {
    reg::ServerConnection connection;
    crypto::PublicKey root_key{};
    bool trusted_on_first_use = false;
    crypto::Digest certificate_pin{};  // organisation servers only
};

// The waits of the registration loop, replaceable so that tests drive time;
// by default the steady wait that the prompts use too.
using RegistrationTimer = PromptTimer;

inline constexpr const char* server_file_name = "server.txt";

// The registration state of one host run: built by the host main task, lent
// to the first pass, then moved whole into register_host.
struct Registration {
    std::string server_address;  // trimmed
    std::filesystem::path data_dir;
    crypto::DeviceIdentity identity;
    std::string name;
    std::optional<std::string> server_pin;
    std::optional<ServerLink> server;
    std::optional<std::uint32_t> partner_id;
    // The agent's listening details: absent without a QUIC endpoint.
    std::optional<lan::AgentHandle> line_details;
    std::shared_ptr<lan::AgentShared> agent_record;
    std::shared_ptr<HostShared> host_log;
    std::shared_ptr<session::GrantReplayCache> nonce_record = std::make_shared<session::GrantReplayCache>();
    TokenReceiver token;
    crypto::PublicKey identity_key{};
    // The agent's socket, shared with the line task; null when absent.
    lan::NatSocketPtr agent_handle;
    // Dropping it cancels the line task.
    std::optional<LinkHandle> line_task;
    std::uint16_t port = 0;

    LinkService link;
    RegistrationTimer timer = steady_prompt_timer();
};

// The retry waits while not registered, by failures in a row: 2, 5, 10, 20,
// then 30 s.
std::chrono::seconds retry_delay(std::uint64_t failures);
// heartbeat_s held to 10 to 300 s.
std::chrono::seconds heartbeat_delay(std::uint64_t heartbeat_s);

// "linux x86_64": the system's name and its processor, from uname, in lower
// case.
std::string system_description();

// The trust in the server, made once per run; the error is a display text.
boost::asio::awaitable<std::expected<ServerLink, std::string>> open_server(Registration& registration);

// Accepts a hello or assign reply: its binding must check under the server's
// root key, name the reply's partner id and this host's key, and not have
// expired. Sets the partner id and the agent record; logs the id the first
// time.
std::expected<void, std::string> check_hello_reply(Registration& registration, const reg::AgentHelloReply& reply);

// One registration pass: the server's trust when not yet made, then the
// hello. Gives the reply's heartbeat_s.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> send_hello(Registration& registration);

// Links the computer to an account with `token`; reports as a host event.
boost::asio::awaitable<void> assign_account(Registration& registration, std::string token);

// The registration loop: heartbeats, retries, account assignments. Runs
// until the token channel closes or the task is cancelled.
boost::asio::awaitable<void> register_host(bool registered, std::uint64_t heartbeat_s, Registration registration,
                                           lan::SocketAddress listen_address);

}  // namespace bv::client
