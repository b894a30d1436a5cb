#pragma once
// "connections.log": one tab-separated line for every session opened, every
// session ended or lost, and every connection turned away before it became
// a session. Session numbers keep counting across host starts and across
// rotations, which happen once the file reaches 1 MiB (see log_file.hpp).

#include <bv/client/host/admission_tally.hpp>
#include <bv/client/host/log_file.hpp>
#include <bv/crypto/state_file.hpp>
#include <bv/lan/address.hpp>
#include <bv/lan/agent.hpp>
#include <bv/net/clock.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bv::client {

inline constexpr std::uint64_t connection_log_rotate_size = log_rotate_size;
inline constexpr std::size_t logged_name_limit = 128;

class ConnectionLog {
public:
    ConnectionLog(std::filesystem::path path, std::uint64_t last_session)
        : path_(std::move(path)), last_session_(last_session) {}
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The next session's number.
    std::uint64_t take_session_number() { return last_session_.fetch_add(1) + 1; }
    // One line in one append; a failed write loses the line.
    void write_line(std::optional<std::uint64_t> session, std::string_view word, std::string_view details);

private:
    friend crypto::IoResult<std::shared_ptr<ConnectionLog>> open_connection_log(const std::filesystem::path& path);

    std::filesystem::path path_;
    LogFile file_;
    std::atomic<std::uint64_t> last_session_;
};

// Rotates a file of 1 MiB or more to "<path>.1", finds the highest session
// number of both files and opens the path for appending; later writes rotate
// it again whenever it reaches 1 MiB.
crypto::IoResult<std::shared_ptr<ConnectionLog>> open_connection_log(const std::filesystem::path& path);

// The highest "session N" in the second field of any line; 0 for none or
// for text that is not UTF-8.
std::uint64_t highest_session_number(std::string_view text);

// The "not-opened" lines of an agent's refusals; other events write nothing.
void log_agent_event(ConnectionLog& log, const lan::AgentEvent& event);
// The "not-opened" line of a second's repeated refusals of one kind from one
// source ("peer=127.0.0.1 transport=tcp code=protocol more=12"); arrivals
// write nothing.
void log_repeats(ConnectionLog& log, const AdmissionTally::Repeats& repeats);

enum class SessionEnd : std::uint32_t { ByUs = 0, ByPeer = 1, Lost = 2 };

// One served session's lines: "opened" at once, then exactly one closing
// line; dropping it unclosed writes "lost" with "code=unrecorded".
class LoggedSession {
public:
    LoggedSession(std::shared_ptr<ConnectionLog> log, std::uint64_t number)
        : started_(std::chrono::steady_clock::now()), log_(std::move(log)), number_(number) {}
    LoggedSession(LoggedSession&& other) noexcept;
    LoggedSession& operator=(LoggedSession&&) = delete;
    ~LoggedSession();

    std::uint64_t number() const { return number_; }
    // way: by us (value = reason), by the peer (value = its reason), or lost
    // (any way above 1; value = the error code).
    void ended(std::uint32_t way, std::uint32_t value);

private:
    void close_with(const std::string& details);
    net::Instant started_;
    std::shared_ptr<ConnectionLog> log_;
    std::uint64_t number_;
    bool closed_ = false;
};

LoggedSession session_opened(std::shared_ptr<ConnectionLog> log, const lan::SocketAddress& peer, bool tcp,
                             const crypto::PublicKey& key, std::string_view name, std::uint32_t permissions);

// Texts of the log's fields.
std::string connection_time_text(std::int64_t unix_seconds);  // 2024-03-07T08:05:09Z
std::string elapsed_text(std::uint64_t seconds);              // 7s, 2m03s, 1h02m03s
std::string permissions_text(std::uint32_t bits);             // view, input+clipboard, 0x200
std::string error_code_word(std::uint32_t code);              // auth-failed, or the digits
std::string reason_word(std::uint32_t reason);                // by-person, shutdown, or the digits
std::string logged_name(std::string_view name);

}  // namespace bv::client
