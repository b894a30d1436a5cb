#pragma once
// A program of the suite as a child process whose standard output the test
// reads line by line, its standard input a pipe that stays open; ended with
// SIGTERM when dropped.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bv::reg::testing {

class ChildProcess {
public:
    ChildProcess(std::string program, std::vector<std::string> args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of its output, the line break kept; aborts the test
    // program when the child has gone.
    std::string read_line();
    void signal(int number);
    // True once the child has ended (it is reaped then).
    bool exited();

private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
    int input_ = -1;
    bool reaped_ = false;
};

// The port of a first line "port <port> ...".
std::uint16_t port_of(const std::string& line);

}  // namespace bv::reg::testing
