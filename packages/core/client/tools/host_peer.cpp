// A whole host in a process of its own, driven with the documents of the
// exported interface: the HostConfig is the one argument, the events come
// out as lines "event <json>", and lines on standard input drive it:
//   set <Settings json>     the settings ("refused <text>" when not read)
//   answer <id> yes|no      answers a prompt
//   end                     ends the current session
//   stop                    stops the host (so does the end of the input)
// Once the host has ended: "finished <ms from the stop>", then what is still
// open in the process: "left sockets=<n> threads=<name>,<name>..." and, when
// a socket is left, " kinds=" with the kind and local address of each.

#include <bv/client/host/host.hpp>
#include <bv/client/host/prompts.hpp>

#include "peer_lines.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::client::peer::say;

using namespace std::chrono_literals;

void drain(bv::client::HostEventQueue& events) {
    while (auto event = events.try_pop()) say("event " + bv::client::host_event_json(*event));
}

// The inodes of the process's open sockets.
std::vector<std::string> open_sockets() {
    std::vector<std::string> inodes;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
        // "socket:[12345]"
        if (target.starts_with("socket:[") && target.ends_with("]")) inodes.push_back(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// "udp:0100007F:B9BE" (kind, local address and port as the system lists
// them) for each inode, or "other" for one in none of the lists.
std::string socket_kinds(const std::vector<std::string>& inodes) {
    std::map<std::string, std::string> found;
    for (const char* kind : {"tcp", "tcp6", "udp", "udp6", "unix"}) {
        std::ifstream table(std::string("/proc/self/net/") + kind);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            // tcp/udp: the local address is field 1, the inode field 9; unix:
            // the inode is field 6.
            const bool unix_kind = std::string_view(kind) == "unix";
            const std::size_t inode_at = unix_kind ? 6 : 9;
            if (f.size() <= inode_at) continue;
            found[f[inode_at]] = std::string(kind) + ":" + (unix_kind ? (f.size() > 7 ? f[7] : "-") : f[1]);
        }
    }
    std::string out;
    for (const auto& inode : inodes) {
        if (!out.empty()) out += ',';
        auto it = found.find(inode);
        out += it == found.end() ? "other" : it->second;
    }
    return out;
}

std::string thread_names() {
    std::map<std::string, int> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    std::string out;
    for (const auto& [name, count] : names) {
        if (!out.empty()) out += ',';
        out += name + "x" + std::to_string(count);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s '<HostConfig json>'\n", argv[0]);
        return 2;
    }
    auto config = bv::client::read_host_config(argv[1]);
    if (!config) {
        say("refused " + config.error().text);
        return 2;
    }
    auto run = bv::client::start_host(std::move(*config));

    std::atomic<bool> ended{false};
    std::thread poller([&] {
        while (!ended.load()) {
            drain(*run.events);
            std::this_thread::sleep_for(5ms);
        }
        drain(*run.events);
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stop") break;
        if (line == "end") {
            bv::client::end_host_session(*run.shared);
        } else if (line.starts_with("set ")) {
            auto settings = bv::client::read_settings(std::string_view(line).substr(4));
            if (!settings)
                say("refused " + settings.error().text);
            else
                bv::client::send_host_command(run, std::move(*settings));
        } else if (line.starts_with("answer ")) {
            unsigned id = 0;
            char word[8] = {};
            if (std::sscanf(line.c_str(), "answer %u %7s", &id, word) == 2)
                bv::client::answer_prompt(*run.shared, id, std::string_view(word) == "yes");
        }
    }
    const auto stop_asked = std::chrono::steady_clock::now();
    bv::client::send_host_command(run, bv::client::HostStop{});
    const bool finished = run.finished.wait_for(60s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_asked);
    ended.store(true);
    poller.join();
    if (!finished) {
        say("unfinished");
        std::_Exit(1);
    }
    say("finished " + std::to_string(took.count()));
    const auto sockets = open_sockets();
    std::string left = "left sockets=" + std::to_string(sockets.size()) + " threads=" + thread_names();
    if (!sockets.empty()) left += " kinds=" + socket_kinds(sockets);
    say(left);
    return 0;
}
