/*
 * Starts the program in the constructor, hands its output to the test line by line, and reaps it
 * in wait or the destructor. pid_ stays positive only while a child is left to reap.
 */
#include "support/peer_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bv::session::testing {

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes standard output, and the read end is closed there.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or line would never see the end of the output after
    // the child exits.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (out_) fclose(out_);
}

std::string PeerProcess::line() {
    char buffer[512];
    if (!fgets(buffer, sizeof buffer, out_)) return {};
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int PeerProcess::wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not signal a process id the system may
    // have given to another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bv::session::testing
