/*
 * Runs a program in a forked child whose standard input and output are pipes, then lets a test
 * read its output, signal it and poll for its end. Once waitpid has collected the child, its
 * process number may pass to another program, so `reaped_` keeps the methods from signalling or
 * waiting for it again.
 */
#include "support/child_process.hpp"

#include <csignal>
#include <cstdlib>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace bv::reg::testing {

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(in[0], 0);
        ::close(out[0]);
        ::close(in[1]);
        // execv wants a null-terminated array of mutable pointers; these point into `program` and
        // `args`, which live until the new image replaces this one.
        std::vector<char*> argv;
        argv.push_back(program.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    input_ = in[1];
    out_ = ::fdopen(out[0], "r");
}

ChildProcess::~ChildProcess() {
    ::close(input_);
    if (!reaped_) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
}

std::string ChildProcess::read_line() {
    char line[8192];
    if (!std::fgets(line, sizeof line, out_)) std::abort();
    return line;
}

void ChildProcess::signal(int number) {
    if (!reaped_) ::kill(pid_, number);
}

bool ChildProcess::exited() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

std::uint16_t port_of(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    unsigned port = 0;
    words >> word >> port;
    if (word != "port" || port == 0 || port > 65535) std::abort();
    return std::uint16_t(port);
}

}  // namespace bv::reg::testing
