#pragma once
// Network namespaces for tests that need real routers between peers: named
// namespaces with veth links, addresses, routes and nftables rulesets,
// threads and child processes inside them. Everything a namespace holds
// (links, routes, rulesets, connection tracking) goes with it when it is
// deleted, so each object here only has to delete what it created.

#include <bv/net/clock.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace bv::lan::testing {

using SetupResult = std::expected<void, std::string>;

// A program on PATH, if there is one.
std::optional<std::string> find_program(const std::string& name);

// Why this process cannot build namespaces (not root, no `ip` or `nft`, the
// kernel refuses), or nothing when it can.
std::optional<std::string> netns_unavailable();

// Moves this process into a network namespace of its own, with loopback up
// and `count` extra addresses `prefix`1 .. `prefix`<count> (each /32) on
// it, so that a test's traffic (its children's included) stays there. Call
// it before any thread is started: threads started earlier stay outside.
// Gives why it could not, or nothing.
std::optional<std::string> isolate_process(const std::string& prefix = "198.18.77.", int count = 16);

// Runs a program to its end with `input` on its standard input; the error
// carries the command and what it printed.
SetupResult run_program(const std::vector<std::string>& argv, const std::string& input = {});

// The prefix of every namespace these tests create; the creating process's
// id follows it, so runs in parallel never share a name.
inline constexpr const char* netns_prefix = "bvnat-";
// "bvnat-<pid>-<n>-": a fresh prefix for one topology of this process.
std::string unique_netns_prefix();
// Deletes the namespaces and temporary folders of test processes that no
// longer run (a crashed or killed earlier run).
void remove_stale_runs();

class NetNamespace {
public:
    // `ip netns add` with the loopback link up.
    static std::expected<NetNamespace, std::string> create(std::string name);
    NetNamespace(NetNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}
    NetNamespace& operator=(NetNamespace&&) = delete;
    // `ip netns del`.
    ~NetNamespace();

    const std::string& name() const { return name_; }
    // `ip -n <name> <args>`.
    SetupResult ip(const std::vector<std::string>& args) const;
    // Loads an nftables ruleset (nft -f syntax) inside the namespace.
    SetupResult nft(const std::string& ruleset) const;
    // sysctl -w key=value inside the namespace.
    SetupResult sysctl(const std::string& key, const std::string& value) const;

private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// A veth pair with one end `a_name` in `a` and the other `b_name` in `b`,
// both up; `a_address` and `b_address` in CIDR form. The pair ends with
// either namespace.
SetupResult add_veth(const NetNamespace& a, const std::string& a_name, const std::string& a_address,
                     const NetNamespace& b, const std::string& b_name, const std::string& b_address);

// A thread that has entered a namespace: sockets it opens and processes it
// forks belong there. It lives until the object is destroyed, because a
// child that asked to end with its parent ends with the thread that forked
// it.
class NamespaceThread {
public:
    static std::expected<std::unique_ptr<NamespaceThread>, std::string> enter(const NetNamespace& ns);
    ~NamespaceThread();

    // Runs fn on the thread and returns its result.
    template <typename F>
    std::invoke_result_t<F&> run(F fn) {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::move(fn));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    NamespaceThread() = default;
    void post(std::function<void()> job);
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

// A program run by `ip netns exec` with pipes on its standard input and
// output; its standard error goes to a file. Killed when this object goes,
// and by the system when the test process dies.
class NamespaceProcess {
public:
    static std::expected<NamespaceProcess, std::string> start(const NetNamespace& ns,
                                                              const std::vector<std::string>& argv,
                                                              const std::string& stderr_path);
    NamespaceProcess(NamespaceProcess&& other) noexcept;
    NamespaceProcess& operator=(NamespaceProcess&&) = delete;
    ~NamespaceProcess();

    // False once the program has closed its input.
    bool write_line(const std::string& line);
    void close_input();
    // The next line without its newline; nothing at the end of the output or
    // when the deadline passes first.
    std::optional<std::string> read_line(net::Instant deadline);
    // The exit status once the program has ended (-1 when a signal ended
    // it); nothing when it still runs at the deadline.
    std::optional<int> wait_exit(net::Instant deadline);
    // SIGKILL, for a test of a peer that vanishes; wait_exit reaps it.
    void kill();
    // "exit <status>", or for a program that still runs what it is and where
    // it waits, for failure messages.
    std::string state();
    // The program's process (`ip netns exec` runs it in its own place).
    pid_t pid() const { return pid_; }
    // Sends it a signal; false once it has been reaped or the signal fails.
    bool signal(int number);

private:
    NamespaceProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::optional<int> exit_status_;
    std::string buffer_;
};

}  // namespace bv::lan::testing
