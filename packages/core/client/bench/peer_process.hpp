#pragma once
// A peer program of the benchmarks in a child process, with pipes on its
// standard input and output, and a field of one of its lines.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bv::client::bench {

// A program with pipes on its standard input and output.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = ::fdopen(out[0], "r");
    }
    ~Child() {
        if (in_ >= 0) ::close(in_);
        if (out_) std::fclose(out_);
        // Only this child: a pid of -1 or 0 would name many processes.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line) {
        const auto text = line + "\n";
        if (::write(in_, text.data(), text.size()) < 0) std::perror("write");
    }
    // The next line that contains `part`; nothing at the end of the output.
    std::optional<std::string> until(const std::string& part) {
        char buffer[8192];
        while (std::fgets(buffer, sizeof buffer, out_)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.find(part) != std::string::npos) return line;
        }
        return std::nullopt;
    }
    pid_t pid() const { return pid_; }
    void close_input() {
        ::close(in_);
        in_ = -1;
    }
    int wait() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

inline std::string field(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return line.substr(start, line.find_first_of(" \",}", start) - start);
}

}  // namespace bv::client::bench
