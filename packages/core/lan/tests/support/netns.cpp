/*
 * Runs ip and nft as child processes to create, configure and delete network namespaces, and keeps
 * threads and long-running programs inside them. Setup commands go through run_program, which
 * waits for the end and turns a failure into text. NamespaceThread enters a namespace with setns
 * and works through a job queue, while NamespaceProcess forks a program and talks to it line by
 * line over pipes. Names carry the creating process's id, which is how remove_stale_runs tells a
 * dead run's leftovers from a live one's.
 */
#include "support/netns.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bv::lan::testing {

namespace {

constexpr const char* netns_dir = "/run/netns";

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Two pipes, closed on exec: [0] and [1] the child's input, [2] and [3] its
// output.
std::expected<std::array<int, 4>, std::string> open_pipes() {
    std::array<int, 4> fds;
    // Close-on-exec keeps these descriptors out of children started elsewhere: a stray copy of a
    // write end would hold the pipe open, and its reader would not see the end.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected("pipe: " + std::string(std::strerror(errno)));
    if (::pipe2(fds.data() + 2, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected("pipe: " + std::string(std::strerror(errno)));
    }
    return fds;
}

// The pointers lead into args itself, so args must outlive the result and stay unchanged until
// exec. The null entry marks the end of the list for exec.
std::vector<char*> c_args(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

const std::string& ip_program() {
    static const std::string path = find_program("ip").value_or("ip");
    return path;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Root's usual directories too: a test runner may pass a narrow PATH.
    std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // PATH comes first, so its match wins over the added directories. An empty entry, as from
        // an unset PATH, is skipped rather than read as the current directory.
        if (dir.empty()) continue;
        auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// argv[0] must be a path, since posix_spawn does not search PATH. Standard output and standard
// error share one pipe, so the error text holds both in the order they were written.
SetupResult run_program(const std::vector<std::string>& argv, const std::string& input) {
    auto pipes = open_pipes();
    if (!pipes) return std::unexpected(pipes.error());
    const int in[2] = {(*pipes)[0], (*pipes)[1]};
    const int out[2] = {(*pipes)[2], (*pipes)[3]};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    auto args = argv;
    auto c = c_args(args);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, c.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // This process has closed its copies of the child's ends by now, so the read loop below can
    // see the end of the output. Closing in[1] next gives the child the end of its input.
    if (spawned == 0) write_all(in[1], input);
    ::close(in[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        auto n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    // posix_spawn returns the error number, so strerror gets that rather than errno. The check can
    // wait until here because without a child the read loop ends at once.
    if (spawned != 0) return std::unexpected(joined(argv) + ": cannot start: " + std::strerror(spawned));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The text shows the raw wait status: exit 1 appears as 256, a SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(joined(argv) + " failed (status " + std::to_string(status) + "): " + output);
    return {};
}

std::optional<std::string> isolate_process(const std::string& prefix, int count) {
    if (auto why = netns_unavailable()) return why;
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    const auto ip = *find_program("ip");
    std::vector<std::vector<std::string>> steps{{ip, "link", "set", "lo", "up"}};
    for (int i = 1; i <= count; ++i)
        steps.push_back({ip, "addr", "add", prefix + std::to_string(i) + "/32", "dev", "lo"});
    for (const auto& step : steps)
        if (auto done = run_program(step); !done) return done.error();
    return std::nullopt;
}

std::optional<std::string> netns_unavailable() {
    // Worked out once per process and kept, so the stale cleanup and the trial namespace below
    // happen on the first call only.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "network namespaces need root";
        if (!find_program("ip")) return "ip (iproute2) is not installed";
        if (!find_program("nft")) return "nft (nftables) is not installed";
        remove_stale_runs();
        auto ns = NetNamespace::create(unique_netns_prefix() + "check");
        if (!ns) return "cannot create a network namespace: " + ns.error();
        // The same kind of rule as a hard NAT router uses, so missing fully-random support is
        // noticed here and not halfway through a lab. The trial namespace is deleted when ns goes
        // out of scope.
        if (auto loaded = ns->nft("table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                                  "  masquerade fully-random\n }\n}\n");
            !loaded)
            return "nftables NAT is not available: " + loaded.error();
        return std::nullopt;
    }();
    return why;
}

std::string unique_netns_prefix() {
    static std::atomic<int> next{0};
    return std::string(netns_prefix) + std::to_string(::getpid()) + "-" + std::to_string(next++) + "-";
}

void remove_stale_runs() {
    // "bvnat-<pid>-..." of a process that no longer runs.
    auto stale = [](const std::string& name) {
        if (name.rfind(netns_prefix, 0) != 0) return false;
        const auto rest = name.substr(std::strlen(netns_prefix));
        const auto pid = std::atol(rest.substr(0, rest.find('-')).c_str());
        // Signal 0 only asks whether the process exists. ESRCH means it is gone; EPERM would mean
        // it runs under another user, so the name is kept. A name without a number parses as 0 and
        // counts as stale, before kill could address this process's own group.
        return pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
    };
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(netns_dir, ec)) {
        // A parallel run may be removing it too; either way it goes.
        if (stale(entry.path().filename().string()))
            (void)run_program({ip_program(), "netns", "del", entry.path().filename().string()});
    }
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
        std::error_code ignored;
        if (stale(entry.path().filename().string())) std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::expected<NetNamespace, std::string> NetNamespace::create(std::string name) {
    if (auto added = run_program({ip_program(), "netns", "add", name}); !added) return std::unexpected(added.error());
    // Owned from here on, so if bringing loopback up fails, the destructor deletes the namespace
    // again.
    NetNamespace ns(std::move(name));
    if (auto up = ns.ip({"link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
    return ns;
}

NetNamespace::~NetNamespace() {
    // A moved-from object has an empty name, so only the last owner deletes the namespace.
    if (!name_.empty()) (void)run_program({ip_program(), "netns", "del", name_});
}

SetupResult NetNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ip_program(), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

SetupResult NetNamespace::nft(const std::string& ruleset) const {
    static const std::string nft_path = find_program("nft").value_or("nft");
    return run_program({ip_program(), "netns", "exec", name_, nft_path, "-f", "-"}, ruleset);
}

SetupResult NetNamespace::sysctl(const std::string& key, const std::string& value) const {
    // Through /proc inside the namespace rather than the sysctl program,
    // which minimal systems lack.
    std::string path = "/proc/sys/" + key;
    for (auto& c : path)
        if (c == '.') c = '/';
    // The redirection must happen inside the namespace, so a shell started there does the writing.
    // For example, net.ipv4.ip_forward becomes /proc/sys/net/ipv4/ip_forward.
    return run_program({ip_program(), "netns", "exec", name_, "/bin/sh", "-c", "echo " + value + " > " + path});
}

SetupResult add_veth(const NetNamespace& a, const std::string& a_name, const std::string& a_address,
                     const NetNamespace& b, const std::string& b_name, const std::string& b_address) {
    // Created straight inside both namespaces, so no name is ever taken in
    // the test's own namespace.
    if (auto made = run_program({ip_program(), "link", "add", a_name, "netns", a.name(), "type", "veth", "peer",
                                 "name", b_name, "netns", b.name()});
        !made)
        return made;
    for (auto [ns, link, address] : {std::tuple{&a, a_name, a_address}, std::tuple{&b, b_name, b_address}}) {
        if (auto set = ns->ip({"addr", "add", address, "dev", link}); !set) return set;
        if (auto up = ns->ip({"link", "set", link, "up"}); !up) return up;
    }
    return {};
}

std::expected<std::unique_ptr<NamespaceThread>, std::string> NamespaceThread::enter(const NetNamespace& ns) {
    const auto path = std::string(netns_dir) + "/" + ns.name();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
    std::unique_ptr<NamespaceThread> t(new NamespaceThread());
    // The caller waits for this promise, so it gets a thread that is already inside the namespace,
    // or the reason why not. setns moves only the calling thread, which is why the new thread
    // calls it.
    std::promise<std::string> entered;
    auto result = entered.get_future();
    t->thread_ = std::thread([self = t.get(), fd, entered = std::move(entered)]() mutable {
        const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
        entered.set_value(ok ? std::string() : std::string("setns: ") + std::strerror(errno));
        ::close(fd);
        if (!ok) return;
        for (;;) {
            std::unique_lock lock(self->mutex_);
            self->wake_.wait(lock, [self] { return self->stop_ || !self->jobs_.empty(); });
            // The queue can be empty here only after stop_ was set, so jobs queued before the stop
            // still run.
            if (self->jobs_.empty()) return;
            auto job = std::move(self->jobs_.front());
            self->jobs_.pop_front();
            lock.unlock();
            job();
        }
    });
    if (auto why = result.get(); !why.empty()) return std::unexpected(why);
    return t;
}

NamespaceThread::~NamespaceThread() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the thread cannot miss the wake-up between checking stop_
        // and going to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void NamespaceThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

std::expected<NamespaceProcess, std::string> NamespaceProcess::start(const NetNamespace& ns,
                                                                      const std::vector<std::string>& argv,
                                                                      const std::string& stderr_path) {
    std::vector<std::string> args{ip_program(), "netns", "exec", ns.name()};
    args.insert(args.end(), argv.begin(), argv.end());
    // Arguments are prepared before the fork: when the test has other threads, the child may make
    // only async-signal-safe calls until exec.
    auto c = c_args(args);
    auto pipes = open_pipes();
    if (!pipes) return std::unexpected(pipes.error());
    const int in[2] = {(*pipes)[0], (*pipes)[1]};
    const int out[2] = {(*pipes)[2], (*pipes)[3]};
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Remembered for the child: if the test process dies before prctl takes effect, no signal will
    // come, and the changed parent id tells the child to leave.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // `ip netns exec` runs the program in its own place, so the signal
        // reaches the program itself when the test process dies.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::execv(args[0].c_str(), c.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::unexpected("fork: " + std::string(std::strerror(errno)));
    }
    return NamespaceProcess(pid, in[1], out[0]);
}

// The pid_ check matters beyond a plain failure: kill with -1 would signal every process this one
// has permission to signal.
bool NamespaceProcess::signal(int number) { return pid_ > 0 && !exit_status_ && ::kill(pid_, number) == 0; }

NamespaceProcess::NamespaceProcess(NamespaceProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffer_(std::move(other.buffer_)) {}

// Killing before the blocking waitpid keeps it from waiting on a program that ignores its closed
// input; the wait leaves no zombie.
NamespaceProcess::~NamespaceProcess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void NamespaceProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<int> NamespaceProcess::wait_exit(net::Instant deadline) {
    while (pid_ > 0) {
        int status = 0;
        // Tried at least once even when the deadline is already past, which state() relies on.
        // While the program runs, the check repeats about every 20 ms.
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            // The system may reuse a reaped pid, so it is forgotten at once and no later signal
            // can hit a stranger. The stored status answers later calls.
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (ended < 0 && errno != EINTR) {
            pid_ = -1;
            exit_status_ = -1;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return exit_status_;
}

std::string NamespaceProcess::state() {
    if (auto status = wait_exit(std::chrono::steady_clock::now())) return "exit " + std::to_string(*status);
    const auto proc = "/proc/" + std::to_string(pid_) + "/";
    auto first_line = [](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    };
    return "running: " + first_line(proc + "stat") + "; waiting in " + first_line(proc + "wchan");
}

bool NamespaceProcess::write_line(const std::string& line) {
    if (in_ < 0) return false;
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

void NamespaceProcess::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<std::string> NamespaceProcess::read_line(net::Instant deadline) {
    for (;;) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            auto line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        // Recomputed on each pass, so partial lines and interrupted polls do not extend the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        auto n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(out_);
            // The output has ended: with -1 here, the next pass and later calls return nothing
            // once buffer_ holds no full line.
            out_ = -1;
            continue;
        }
        buffer_.append(chunk, std::size_t(n));
    }
}

}  // namespace bv::lan::testing
