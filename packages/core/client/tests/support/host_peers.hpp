#pragma once
// The peer programs of the whole-host tests, each in a process of its own
// inside a network namespace of the test: the host from its HostConfig and
// controllers that connect by address and password; and the fixture that
// makes the namespace and a scratch folder for them.

#include "support/host_fixture.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace bv::client::testing {

using namespace std::chrono_literals;
using lan::testing::NamespaceProcess;
using lan::testing::NetNamespace;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline std::string peer_program(const char* name) { return std::string(BV_BINARY_DIR) + "/packages/core/client/" + name; }

// A peer program's lines, all kept for failure messages.
class Peer {
public:
    Peer(const NetNamespace& ns, const std::vector<std::string>& argv, const std::filesystem::path& errors)
        : errors_(errors) {
        auto started = NamespaceProcess::start(ns, argv, errors.string());
        if (!started) ADD_FAILURE() << started.error();
        process_.emplace(std::move(*started));
    }

    // Reads up to the first line that starts with `prefix`.
    std::optional<std::string> until(std::string_view prefix, std::chrono::seconds limit = 90s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            auto line = process_->read_line(deadline);
            if (!line) return std::nullopt;
            seen.push_back(*line);
            if (line->starts_with(prefix)) return line;
        }
    }
    void send(const std::string& line) { EXPECT_TRUE(process_->write_line(line)) << line; }
    pid_t pid() const { return process_->pid(); }
    bool signal(int number) { return process_->signal(number); }
    void kill() { process_->kill(); }
    std::optional<int> exit_status(std::chrono::seconds limit = 30s) {
        return process_->wait_exit(Clock::now() + limit);
    }
    std::string story() const {
        std::string out;
        for (const auto& line : seen) out += line + "\n";
        return out + "stderr:\n" + testing::read_text(errors_);
    }

    std::vector<std::string> seen;

private:
    std::filesystem::path errors_;
    std::optional<NamespaceProcess> process_;
};

class HostPeer : public Peer {
public:
    HostPeer(const NetNamespace& ns, const json& config, const std::filesystem::path& errors,
             const std::vector<std::string>& environment = {})
        : Peer(ns, command(config, environment), errors) {}

    // The next event of this kind; the others on the way are kept in `seen`.
    std::optional<json> event(std::string_view kind, std::chrono::seconds limit = 90s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto line = until("event ", std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()) + 1s);
            if (!line) return std::nullopt;
            auto parsed = json::parse(line->substr(6));
            if (parsed["event"] == kind) return parsed;
        }
        return std::nullopt;
    }
    // A prompt came: it is answered yes.
    void allow_next() {
        auto prompt = event("prompt");
        ASSERT_TRUE(prompt) << story();
        send("answer " + std::to_string((*prompt)["id"].get<std::uint32_t>()) + " yes");
    }
    // Stops the host; what the process says is left open afterwards.
    std::string stop() {
        send("stop");
        EXPECT_TRUE(until("finished")) << story();
        auto left = until("left ");
        EXPECT_TRUE(left) << story();
        EXPECT_EQ(exit_status(), 0) << story();
        return left.value_or("");
    }

private:
    static std::vector<std::string> command(const json& config, const std::vector<std::string>& environment) {
        std::vector<std::string> argv{"env", "-u", "COMPUTERNAME"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(peer_program("bv_client_host_peer"));
        argv.push_back(config.dump());
        return argv;
    }
};

class ControllerPeer : public Peer {
public:
    ControllerPeer(const NetNamespace& ns, const std::filesystem::path& folder, const std::string& address,
                   const std::string& password, const std::string& way = "both")
        : Peer(ns, {peer_program("bv_client_controller_peer"), folder.string(), address, password, way},
               folder.string() + ".err") {}
};


class WholeHost : public ::testing::Test {
public:
    void SetUp() override {
        if (auto why = lan::testing::netns_unavailable()) GTEST_SKIP() << *why;
        auto made = NetNamespace::create(lan::testing::unique_netns_prefix() + "host");
        ASSERT_TRUE(made) << made.error();
        ns.emplace(std::move(*made));
    }

    std::filesystem::path dir() const { return folder.path() / "host"; }
    std::filesystem::path controller_dir(int n) const { return folder.path() / ("controller" + std::to_string(n)); }
    std::filesystem::path errors() const { return folder.path() / "host.err"; }
    json config(json more = json::object()) const {
        json c{{"dir", dir().string()}};
        c.update(more);
        return c;
    }

    testing::ScratchFolder folder;
    std::optional<NetNamespace> ns;
};


}  // namespace bv::client::testing
