#pragma once
// The state that every task of one host shares, the host's event queue and
// its log "host.log".

#include <bv/base/secret.hpp>
#include <bv/client/host/host_documents.hpp>
#include <bv/client/host/log_file.hpp>
#include <bv/lan/address.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/poll_queue.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/runtime/runtime.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace bv::client {

// The host's events in the order they were put in; unbounded. The receiving
// side (the exported interface's poll) holds the queue, HostShared only a
// weak reference, so events emitted after the host was removed are dropped.
using HostEventQueue = runtime::PollQueue<HostEvent>;

// The prompts' 30-second wait, replaceable so that tests drive time.
using PromptTimer = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
PromptTimer steady_prompt_timer();

using SessionEndSignal = runtime::OneShot<std::monostate>::Sender;

// The End and close of a session that the host ends, or that is still
// closing, when it stops: short enough that the stop's wait sees the
// session's closing lines and events.
inline constexpr std::chrono::milliseconds stopping_close_limit{2000};

struct HostShared {
    HostShared(runtime::Executor executor, std::weak_ptr<HostEventQueue> events)
        : executor(std::move(executor)), events(std::move(events)), stopping(this->executor, 1) {}

    // Where the prompts' waiting tasks run.
    runtime::Executor executor;
    PromptTimer prompt_timer = steady_prompt_timer();

    std::weak_ptr<HostEventQueue> events;

    std::mutex prompts_mutex;
    std::map<std::uint32_t, runtime::OneShot<bool>::Sender> pending_prompts;

    std::mutex session_end_mutex;
    std::optional<SessionEndSignal> session_end;

    std::mutex password_mutex;
    base::SecretBytes password;  // the access password's UTF-8 text

    LogFile log;  // "host.log"

    std::atomic<std::uint32_t> next_prompt_id{1};

    // Closed once the host stops (no value is ever sent): every session
    // closing then, or ended by the host later, closes within
    // stopping_close_limit from then.
    runtime::BoundedQueue<std::monostate> stopping;

    HostShared(const HostShared&) = delete;
    HostShared& operator=(const HostShared&) = delete;
};

// Opens "host.log" for appending (created 0600 when missing); a failure
// leaves the host without a log. It rotates as LogFile tells.
void open_host_log(HostShared& shared, const std::filesystem::path& path);

// "<days> HH:MM:SS <text>\n" for seconds since 1970 in UTC; a time before
// 1970 counts as 0.
std::string host_log_line(std::int64_t unix_seconds, std::string_view text);
// The system clock in whole seconds since 1970 (0 before it).
std::int64_t unix_seconds_now();
// Milliseconds since 1970 (UTC), as the server's records stamp their requests.
std::uint64_t unix_ms_now();

// Writes one line; never fails, write errors are dropped.
void host_log(HostShared& shared, std::string_view text);
// A callable bound to one host that logs each text it is given.
std::function<void(std::string_view)> log_callback(std::shared_ptr<HostShared> shared);

// Logs the event (without its password) under "event     ", then queues it.
void emit_host_event(HostShared& shared, HostEvent event);

// The addresses shown in "ready": the listening address itself, or for an
// unspecified one every announced local address with the port (IPv6 ones
// only when listening on IPv6).
std::vector<std::string> shown_addresses(const lan::SocketAddress& listening,
                                         std::span<const std::string> local = {});

// A secret's bytes as text, for the one place that must show it.
std::string secret_text(const base::SecretBytes& secret);

// Emits "ready" with the current password, holding the password mutex.
void emit_ready(HostShared& shared, std::optional<std::uint32_t> partner_id, std::optional<std::string> server,
                const lan::SocketAddress& listening);

}  // namespace bv::client
