#pragma once
// Children of the settings tests: the settings tool run to its end with its
// output read, or started to be killed part way; and their folders.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bv::app::testing {

// A folder of its own, removed with what it holds.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bv_app_XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline std::string settings_child() { return std::string(BV_BINARY_DIR) + "/packages/app/bv_app_settings_child"; }

// Variables mapped to none are removed.
using Environment = std::map<std::string, std::optional<std::string>>;

inline pid_t start_child(const std::vector<std::string>& args, const Environment& env = {}, int* out = nullptr) {
    int pipe_fds[2] = {-1, -1};
    if (out && ::pipe(pipe_fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out) {
            ::dup2(pipe_fds[1], 1);
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
        } else if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
            ::dup2(null, 1);
            ::close(null);
        }
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (out) {
        ::close(pipe_fds[1]);
        *out = pipe_fds[0];
    }
    return pid;
}

struct ChildResult {
    int status = -1;  // the exit code, or -1 when it did not exit
    std::string out;
};

inline ChildResult run_child(const std::vector<std::string>& args, const Environment& env = {}) {
    int out = -1;
    const pid_t pid = start_child(args, env, &out);
    ChildResult result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.out.append(buffer, std::size_t(n));
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

inline void kill_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace bv::app::testing
