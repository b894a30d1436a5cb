#include "support/test_server_process.hpp"

#include <bv/register/server.hpp>

#include <chrono>
#include <csignal>
#include <thread>
#include <sstream>

namespace bv::reg::testing {

TestServer::TestServer(std::vector<std::string> args)
    : process_(BV_BINARY_DIR "/packages/core/register/bv_register_test_server", std::move(args)) {
    std::istringstream words(process_.read_line());
    std::string word;
    words >> word >> port >> word >> root >> word >> ca >> word >> pin;
}

std::string TestServer::address(std::string host) const { return host_port(host, port); }

std::string TestServer::signal_and_wait(int signal, const std::string& word, bool repeat) {
    process_.signal(signal);
    // Under ThreadSanitizer a signal that reaches the server between two of
    // its calls is now and then never handed on, and the test would wait for
    // ever; a signal whose effect is the same when repeated is sent again.
    std::jthread again;
    if (repeat) {
        again = std::jthread([this, signal](std::stop_token stop) {
            for (int ticks = 1; !stop.stop_requested(); ++ticks) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (ticks % 20 == 0 && !stop.stop_requested()) process_.signal(signal);
            }
        });
    }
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

void TestServer::stop_listening() { signal_and_wait(SIGUSR1, "stopped", true); }
void TestServer::listen_again() { signal_and_wait(SIGUSR2, "listening", true); }
void TestServer::renew_certificate() { pin = signal_and_wait(SIGHUP, "renewed ", false); }

}  // namespace bv::reg::testing
