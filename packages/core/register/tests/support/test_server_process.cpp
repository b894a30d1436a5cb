#include "support/test_server_process.hpp"

#include <bv/register/server.hpp>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace bv::reg::testing {

namespace {
std::string read_line(std::FILE* in) {
    char line[8192];
    if (!std::fgets(line, sizeof line, in)) std::abort();
    return line;
}
}  // namespace

TestServer::TestServer(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        std::vector<char*> argv;
        std::string program = BV_BINARY_DIR "/packages/core/register/bv_register_test_server";
        argv.push_back(program.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    std::istringstream words(read_line(out_));
    std::string word;
    words >> word >> port >> word >> root >> word >> ca >> word >> pin;
}

TestServer::~TestServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (out_) std::fclose(out_);
}

std::string TestServer::address(std::string host) const { return host_port(host, port); }

std::string TestServer::signal_and_wait(int signal, const std::string& word) {
    ::kill(pid_, signal);
    for (;;) {
        auto line = read_line(out_);
        if (line.starts_with(word)) return line.substr(word.size(), line.size() - word.size() - 1);
    }
}

std::string TestServer::next_line(const std::string& word) {
    for (;;) {
        auto line = read_line(out_);
        if (line.starts_with(word + " ")) return line.substr(word.size() + 1, line.size() - word.size() - 2);
    }
}

void TestServer::stop_listening() { signal_and_wait(SIGUSR1, "stopped"); }
void TestServer::listen_again() { signal_and_wait(SIGUSR2, "listening"); }
void TestServer::renew_certificate() { pin = signal_and_wait(SIGHUP, "renewed "); }

}  // namespace bv::reg::testing
