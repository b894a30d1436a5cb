#pragma once
// The host's two append-only logs, "host.log" and "connections.log". Each
// moves to "<path>.1" (replacing an older one) once it holds its limit, at
// opening and before every write, so that a log and its one older copy stay
// near twice the limit however much is written while the host runs.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace bv::client {

inline constexpr std::uint64_t log_rotate_size = 1048576;

class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens `path` for appending, created 0600 when missing, after moving
    // it aside when it has reached `limit`. An earlier file is closed first;
    // on failure the log has no file.
    std::error_code open(const std::filesystem::path& path, std::uint64_t limit = log_rotate_size);
    // Appends the text in one write (retried when short). Errors are
    // dropped; without a file nothing happens.
    void write(std::string_view text);

    static std::filesystem::path rotated_path(const std::filesystem::path& path);

private:
    // With the lock held.
    void rotate();

    std::mutex mutex_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t limit_ = log_rotate_size;
};

}  // namespace bv::client
