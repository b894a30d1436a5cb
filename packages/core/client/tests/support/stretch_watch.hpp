#pragma once
// Watches a controller program's process from outside for the moment it
// stretches a password: at a login's finish it runs two key stretchings at
// once, each on 64 MiB of fresh memory, so its resident memory grows by far
// more than anything else it does after opening its socket. By then the
// host has answered the login's start, and its password attempt is in
// flight.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <sys/types.h>

namespace bv::client::testing {

inline std::optional<long> resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return std::nullopt;
}

// The controller program has opened a socket (not a launcher that ran
// first in its place).
inline bool controller_connecting(pid_t pid) {
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code error;
    if (std::filesystem::read_symlink(proc / "exe", error).filename() != "bv_client_controller_peer") return false;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error))
        if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) return true;
    return false;
}

// True once the process stretches; false when it is gone or `limit` passed.
inline bool wait_for_stretching(pid_t pid, std::chrono::seconds limit) {
    constexpr long stretching_kib = 96 * 1024;
    std::optional<long> connecting_kib;
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        const auto kib = resident_kib(pid);
        if (!kib) return false;
        if (!connecting_kib) {
            if (controller_connecting(pid)) connecting_kib = *kib;
        } else if (*kib - *connecting_kib >= stretching_kib) {
            return true;
        }
    }
    return false;
}

}  // namespace bv::client::testing
