/*
 * Runs the test server binary with its output on a pipe and fills the public fields from the one
 * line it prints. Reading that line blocks until the server listens, so a constructed object can
 * be connected to at once.
 */
#include "register_server.hpp"

#include <bv/register/server.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace bv::reg::testing {

TestServer::TestServer(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> argv;
        std::string program = BV_BINARY_DIR "/packages/core/register/bv_register_test_server";
        argv.push_back(program.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[4096];
    if (!fgets(line, sizeof line, in)) std::abort();
    fclose(in);
    std::istringstream words(line);
    std::string word;
    // `word` swallows the labels: "port 41000 root ab ca cd pin ef" gives port 41000, root "ab",
    // ca "cd" and pin "ef".
    words >> word >> port >> word >> root >> word >> ca >> word >> pin;
}

TestServer::~TestServer() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

std::string TestServer::address(std::string host) const { return host_port(host, port); }

}  // namespace bv::reg::testing
