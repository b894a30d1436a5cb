#pragma once
// A helper program started as a child process with its standard output on a
// pipe, for the tests that put the two ends of a session in two processes.

#include <string>
#include <vector>

#include <sys/types.h>

#include <cstdio>

namespace bv::session::testing {

class PeerProcess {
public:
    PeerProcess(const std::string& program, const std::vector<std::string>& args);
    // Kills the program if it is still running.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line, without its end; empty at the end of the output.
    std::string line();
    // The exit status; -1 when the program did not exit normally.
    int wait();

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

}  // namespace bv::session::testing
