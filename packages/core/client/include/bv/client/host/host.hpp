#pragma once
// One running host from its HostConfig: the host main task brings the host
// up in a fixed order (identity, host.log, name, password, video probe,
// listening address, trust store, listening on the first free of five
// ports, agent, connections.log, registration), then follows the commands
// of the application and the agent's events until it is stopped.

#include <bv/base/secret.hpp>
#include <bv/client/host/host_documents.hpp>
#include <bv/client/host/host_shared.hpp>
#include <bv/client/link/registration.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/lan/agent.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace bv::client {

inline constexpr std::uint16_t default_host_port = 47810;
// The configured port and the next four.
inline constexpr std::uint32_t host_port_tries = 5;
// How long a stop waits for the serving tasks to end by themselves.
inline constexpr std::chrono::seconds serving_stop_wait{3};
inline constexpr std::chrono::seconds first_registration_limit{15};
inline constexpr std::chrono::seconds host_handshake_limit{120};
inline constexpr std::uint32_t host_allowed_permissions = 255;

inline constexpr std::string_view random_code_alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t random_code_length = 6;
// The longest name a host announces, in Unicode scalar values.
inline constexpr std::size_t max_announced_name = 64;

struct HostStop {
    friend bool operator==(HostStop, HostStop) = default;
};
using HostCommand = std::variant<Settings, HostStop>;
using HostCommandQueue = runtime::BoundedQueue<HostCommand>;
// Copies share one queue; once the last copy is gone the queue ends, which
// the host takes as a stop.
using HostCommandSender = lan::ClosingSender<HostCommand>;

// What a host start may be given besides its configuration.
struct HostOptions {
    // The X server shown and injected into (as in DISPLAY; empty: the environment's).
    std::string x_display;
    runtime::Runtime* rt = &runtime::shared_runtime();
    // The link service as the registration knows it (tests stand one in).
    LinkService link;
};

// What the exported interface keeps for one host.
struct HostRun {
    std::shared_ptr<HostEventQueue> events;  // the receiving end
    HostCommandSender commands;
    std::shared_ptr<HostShared> shared;
    std::shared_future<void> finished;  // ready once the host main task has ended
};

// Starts the host main task on the runtime; it cannot fail: every later
// failure comes as an event.
HostRun start_host(HostConfig config, HostOptions options = {});

// The host main task.
boost::asio::awaitable<void> run_host(HostConfig config, std::shared_ptr<HostShared> shared,
                                      std::shared_ptr<HostCommandQueue> commands, HostOptions options);

// Queues a command without waiting; false once the host no longer reads them.
bool send_host_command(const HostRun& run, HostCommand command);

// "COMPUTERNAME", else "HOSTNAME" (each when set and valid UTF-8), else the
// system's host name, else "This computer".
std::string computer_name();
// The same with the environment and the system's host name given.
std::string computer_name(const char* computer, const char* host, const std::string& system_host);

// Six characters of the alphabet, each equally likely.
base::SecretBytes random_code();
// The same from a source of random bytes.
base::SecretBytes random_code(const std::function<std::uint8_t()>& next_byte);

// "video-h264/1", "input/1" (when input is allowed), "display-next/1",
// "cursor-shape/1", "cursor-position/1".
std::vector<std::string> host_features(bool input_allowed);

using SharedPasswordRecords = std::shared_ptr<const crypto::PasswordRecords>;

// A fresh password state for this identity with the password as its record
// 1, made on the runtime's blocking pool. The error is a display text.
boost::asio::awaitable<std::expected<SharedPasswordRecords, std::string>> set_host_password(
    crypto::PublicKey identity_key, base::SecretBytes password, runtime::Runtime& rt);

}  // namespace bv::client
