// New controllers' logins while an attacker stalls one login every 5 s: a
// whole host (the host peer program, from its HostConfig) shows a private
// Xvfb; for 60 s a new controller process (the controller peer program, each
// with an identity of its own, so all share the host's record of unknown
// controllers) starts every second and logs in with the right password, the
// prompt answered and the session ended at once. In the "stalls" run an
// attacker's controller with a wrong password starts every 5 s and is
// stopped (SIGSTOP) as soon as it stretches its password, over TCP, so its
// attempt stays in flight until the host cuts it (one that came while the
// record was held is refused and counts no stall); a "quiet" run beside it
// has no attacker.
//
//   bench_client_login_stall [seconds per run, default 60]
//
// Prints, per run, the logins that opened and those refused as busy, the
// ratio of opened logins between the two runs, and the host's limit on an
// attempt's finish.

#include <bv/session/handshake_actions.hpp>

#include "peer_process.hpp"
#include "support/stretch_watch.hpp"
#include "support/x_server.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using bv::client::bench::Child;
using bv::client::bench::field;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* password = "bench-pw";

struct Counts {
    int opened = 0;
    int busy = 0;
    int other = 0;
    int stalls = 0;
};

// One host per run, its prompts answered and its sessions ended by a
// thread of its own.
Counts run(const fs::path& here, const fs::path& folder, std::chrono::seconds length, bool stalls) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string config =
        R"({"dir":")" + (folder / "host").string() + R"(","port":0,"bind":"127.0.0.1","password":")" + password +
        R"("})";
    Child host({(here / "bv_client_host_peer").string(), config});
    auto ready = host.until("\"ready\"");
    if (!ready) {
        std::fprintf(stderr, "the host did not start\n");
        std::exit(1);
    }
    const auto at = ready->find("127.0.0.1:");
    const auto address = ready->substr(at, ready->find('"', at) - at);
    const auto peer = (here / "bv_client_controller_peer").string();

    std::atomic<bool> running{true};
    std::thread attendant([&] {
        while (auto line = host.until("\"event\"")) {
            if (line->find("\"prompt\"") != std::string::npos)
                host.send("answer " + field(*line, "\"id\":") + " yes");
            else if (line->find("\"state\":\"open\"") != std::string::npos)
                host.send("end");
        }
    });
    Counts counts;
    std::thread attacker([&] {
        if (!stalls) return;
        // Each stays stopped for longer than the host's 30 s step limit.
        std::deque<std::unique_ptr<Child>> stopped;
        for (int n = 0; running.load(); ++n) {
            const auto next = Clock::now() + std::chrono::seconds(5);
            if (stopped.size() == 7) stopped.pop_front();
            auto& current = stopped.emplace_back(std::make_unique<Child>(std::vector<std::string>{
                peer, (folder / ("attacker" + std::to_string(n))).string(), address, "not the password", "tcp"}));
            if (bv::client::testing::wait_for_stretching(current->pid(), std::chrono::seconds(5)) &&
                ::kill(current->pid(), SIGSTOP) == 0)
                ++counts.stalls;
            while (running.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const auto end = Clock::now() + length;
    for (int n = 0; Clock::now() < end; ++n) {
        const auto next = Clock::now() + std::chrono::seconds(1);
        Child controller({peer, (folder / ("newcomer" + std::to_string(n))).string(), address, password, "both"});
        auto first = controller.until("");
        if (first && first->starts_with("opened ") && controller.until("ended "))
            ++counts.opened;
        else if (first == "refused code=5")
            ++counts.busy;
        else
            ++counts.other;
        std::this_thread::sleep_until(next);
    }
    running.store(false);
    attacker.join();
    host.send("stop");
    attendant.join();  // the host's output ends with it
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 60);
    const auto here = fs::canonical("/proc/self/exe").parent_path();
    const auto folder = fs::temp_directory_path() / ("bv-login-stall-" + std::to_string(::getpid()));
    bv::media::testing::XServer x;
    ::setenv("DISPLAY", x.display().c_str(), 1);

    const auto quiet = run(here, folder / "quiet", length, false);
    const auto stalled = run(here, folder / "stalls", length, true);
    for (const auto& [name, c] : {std::pair{"quiet", quiet}, std::pair{"stalls", stalled}})
        std::printf("%-6s %lld s: %d logins opened, %d busy, %d other; %d stalled attempts\n", name,
                    static_cast<long long>(length.count()), c.opened, c.busy, c.other, c.stalls);
    const int tried = stalled.opened + stalled.busy + stalled.other;
    std::printf("with a stalled attempt every 5 s: %d of %d new controllers' logins through (%.0f%%), %.2f of the "
                "quiet run's; an attempt's finish is awaited %lld s\n",
                stalled.opened, tried, tried ? 100.0 * stalled.opened / tried : 0.0,
                quiet.opened ? double(stalled.opened) / quiet.opened : 0.0,
                static_cast<long long>(bv::session::password_finish_limit.count()));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
