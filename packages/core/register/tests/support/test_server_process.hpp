#pragma once
// The test registration server as a child process on loopback.

#include "support/child_process.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace bv::reg::testing {

class TestServer {
public:
    // Starts bv_register_test_server with `args` and reads its first line.
    explicit TestServer(std::vector<std::string> args = {});
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "host:port" of the server, the host in brackets when it holds a colon.
    std::string address(std::string host = "127.0.0.1") const;

    // Makes the server reset every connection, and serve again; each
    // returns once the server has done it.
    void stop_listening();
    void listen_again();
    // A new certificate (and CA) at the same address; `pin` follows.
    void renew_certificate();

    // The rest of the next line of its output that begins with `word` and a
    // blank (the "code" and "request" lines), earlier lines skipped.
    std::string next_line(const std::string& word);

    std::uint16_t port = 0;
    std::string root, ca, pin;  // hex

private:
    // The rest of the line that begins with `word`; `repeat` for a signal
    // that may be sent again while no answer has come.
    std::string signal_and_wait(int signal, const std::string& word, bool repeat);
    ChildProcess process_;
};

}  // namespace bv::reg::testing
