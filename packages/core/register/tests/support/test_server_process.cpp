#include "support/test_server_process.hpp"

#include <bv/register/server.hpp>

#include <csignal>
#include <sstream>

namespace bv::reg::testing {

TestServer::TestServer(std::vector<std::string> args)
    : process_(BV_BINARY_DIR "/packages/core/register/bv_register_test_server", std::move(args)) {
    std::istringstream words(process_.read_line());
    std::string word;
    words >> word >> port >> word >> root >> word >> ca >> word >> pin;
}

std::string TestServer::address(std::string host) const { return host_port(host, port); }

std::string TestServer::signal_and_wait(int signal, const std::string& word) {
    process_.signal(signal);
    for (;;) {
        auto line = process_.read_line();
        if (line.starts_with(word)) return line.substr(word.size(), line.size() - word.size() - 1);
    }
}

std::string TestServer::next_line(const std::string& word) {
    for (;;) {
        auto line = process_.read_line();
        if (line.starts_with(word + " ")) return line.substr(word.size() + 1, line.size() - word.size() - 2);
    }
}

void TestServer::stop_listening() { signal_and_wait(SIGUSR1, "stopped"); }
void TestServer::listen_again() { signal_and_wait(SIGUSR2, "listening"); }
void TestServer::renew_certificate() { pin = signal_and_wait(SIGHUP, "renewed "); }

}  // namespace bv::reg::testing
