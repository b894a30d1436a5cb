#pragma once
// The client's peer programs as processes inside a network namespace of the
// test: their lines, all kept for failure messages, and a whole host driven
// through its standard input.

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

namespace bv::client::testing {

using namespace std::chrono_literals;
using lan::testing::NamespaceProcess;
using lan::testing::NetNamespace;

inline std::string peer_program(const char* name) {
    return std::string(BV_BINARY_DIR) + "/packages/core/client/" + name;
}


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
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto line = process_->read_line(deadline);
            if (!line) return std::nullopt;
            seen.push_back(*line);
            if (line->starts_with(prefix)) return line;
        }
    }
    void send(const std::string& line) { EXPECT_TRUE(process_->write_line(line)) << line; }
    void kill() { process_->kill(); }
    std::optional<int> exit_status(std::chrono::seconds limit = 30s) {
        return process_->wait_exit(std::chrono::steady_clock::now() + limit);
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
    HostPeer(const NetNamespace& ns, const nlohmann::json& config, const std::filesystem::path& errors,
             const std::vector<std::string>& environment = {})
        : Peer(ns, command(config, environment), errors) {}

    // The next event of this kind; the others on the way are kept in `seen`.
    std::optional<nlohmann::json> event(std::string_view kind, std::chrono::seconds limit = 90s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = until("event ", std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()) + 1s);
            if (!line) return std::nullopt;
            auto parsed = nlohmann::json::parse(line->substr(6));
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
    static std::vector<std::string> command(const nlohmann::json& config, const std::vector<std::string>& environment) {
        std::vector<std::string> argv{"env", "-u", "COMPUTERNAME"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(peer_program("bv_client_host_peer"));
        argv.push_back(config.dump());
        return argv;
    }
};


}  // namespace bv::client::testing
