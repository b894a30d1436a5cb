#pragma once
// The test registration server (bv_register_test_server) as a child
// process on loopback, with what it printed on start.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bv::reg::testing {

class TestServer {
public:
    // Starts it with `args` (see its --help) and reads its first line.
    explicit TestServer(std::vector<std::string> args = {});
    // Ends it (SIGTERM) and waits for it.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string address(std::string host = "127.0.0.1") const;

    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string root, ca, pin;  // hex
};

}  // namespace bv::reg::testing
