// A controller reaches a host through the link service across real Linux
// NAT: the test registration server stands for the link service in the
// public namespace of the lan package's NAT lab, beside the two coturn
// STUN servers; behind each router runs one side as a program of its own.
// The host registers and holds its line, the controller's connect request
// is relayed to it as an offer, both punch (and probe when one NAT is
// hard), and a QUIC session opens with the agent's password.
//
// BV_NAT_RUNS sets how often the birthday cases run (3 by default).

#include "support/nat_lab.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bv::client {
namespace {

using namespace std::chrono_literals;
using lan::testing::Nat;
using lan::testing::NatLab;
using lan::testing::NamespaceProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* server_program = BV_BINARY_DIR "/packages/core/register/bv_register_test_server";
constexpr const char* peer_program = BV_BINARY_DIR "/packages/core/client/bv_client_link_peer";
// The server's address as both sides reach it through their routers.
constexpr const char* server_ip = "198.18.0.1";

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct LabRun {
    std::string host_key;
    std::vector<std::string> controller_logs;
    std::string outcome;
    std::string host_log;
    std::string transcript;

    bool controller_logged(const std::string& prefix) const {
        for (const auto& l : controller_logs)
            if (l.starts_with(prefix)) return true;
        return false;
    }
    bool host_logged(const std::string& part) const { return host_log.find(part) != std::string::npos; }
};

// Lines of one program up to the first that starts with `until`, kept in
// the transcript; that line, or nothing.
std::optional<std::string> read_until(NamespaceProcess& from, const char* who, const std::string& until,
                                      Clock::time_point deadline, LabRun& run) {
    while (auto line = from.read_line(deadline)) {
        run.transcript += std::string(who) + ": " + *line + "\n";
        if (line->starts_with("log ")) run.controller_logs.push_back(line->substr(4));
        if (line->starts_with(until)) return line;
    }
    return std::nullopt;
}

// One connection through a fresh lab: the server, the host up to its line,
// then the controller to its outcome.
LabRun run_lab(Nat host_nat, Nat controller_nat, std::vector<std::string> server_args = {}) {
    LabRun run;
    auto lab = NatLab::build(host_nat, controller_nat);
    if (!lab) {
        ADD_FAILURE() << "building the namespaces: " << lab.error();
        return run;
    }
    const auto& dir = (*lab)->dir;
    // Generous hang guards: the slowest path (STUN, the relay, probing and
    // the race) takes about 15 s.
    const auto deadline = Clock::now() + 90s;
    std::vector<std::string> args{server_program, "--cert-ip", server_ip};
    args.insert(args.end(), server_args.begin(), server_args.end());
    auto server = NamespaceProcess::start((*lab)->public_side(), args, (dir / "server.err").string());
    if (!server) {
        ADD_FAILURE() << server.error();
        return run;
    }
    auto first = server->read_line(deadline);
    if (!first) {
        ADD_FAILURE() << "the server said nothing: " << file_text(dir / "server.err");
        return run;
    }
    std::istringstream words(*first);
    std::string w, port, root, ca;
    words >> w >> port >> w >> root >> w >> ca;
    const auto stun = (*lab)->stun_args();
    auto peer = [&](const char* role, const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        std::vector<std::string> a{peer_program, "--role",  role, "--server", std::string(server_ip) + ":" + port,
                                   "--ca",       ca,        "--root", root, "--folder", folder.string()};
        a.insert(a.end(), stun.begin(), stun.end());
        return a;
    };
    auto host = NamespaceProcess::start((*lab)->host(), peer("host", dir / "host"), (dir / "host.err").string());
    if (!host) {
        ADD_FAILURE() << host.error();
        return run;
    }
    std::string partner;
    if (auto line = read_until(*host, "host", "identity ", deadline, run)) run.host_key = line->substr(9);
    if (auto line = read_until(*host, "host", "partner ", deadline, run)) partner = line->substr(8);
    if (partner.empty() || !read_until(*host, "host", R"(event {"event":"link","rtt_ms":null,"state":"up"})",
                                       deadline, run)) {
        ADD_FAILURE() << "the host's line did not come up\n"
                      << run.transcript << host->state() << "\n" << file_text(dir / "host.err");
        return run;
    }
    auto controller_args = peer("controller", dir / "controller");
    controller_args.insert(controller_args.end(), {"--partner", partner});
    auto controller =
        NamespaceProcess::start((*lab)->controller(), controller_args, (dir / "controller.err").string());
    if (!controller) {
        ADD_FAILURE() << controller.error();
        return run;
    }
    if (auto line = read_until(*controller, "controller", "outcome ", deadline, run)) run.outcome = line->substr(8);
    controller->wait_exit(deadline);
    host->close_input();
    host->wait_exit(deadline);
    run.host_log = file_text(dir / "host" / "host.log");
    run.transcript += "host.log:\n" + run.host_log + "controller stderr:\n" + file_text(dir / "controller.err") +
                      "host stderr:\n" + file_text(dir / "host.err");
    return run;
}

bool opened_to(const LabRun& run) {
    return !run.host_key.empty() && run.outcome.starts_with("opened key " + run.host_key + " ");
}

int runs() {
    const char* n = std::getenv("BV_NAT_RUNS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 3;
}

class LinkLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = lan::testing::netns_unavailable()) GTEST_SKIP() << *why;
        if (!lan::testing::find_turnserver()) GTEST_SKIP() << "turnserver (coturn) is not on PATH";
        ASSERT_TRUE(std::filesystem::exists(peer_program)) << peer_program;
        ASSERT_TRUE(std::filesystem::exists(server_program)) << server_program;
    }
};

TEST_F(LinkLab, EasyToEasyOpensASessionWithTheBoundHost) {
    const auto run = run_lab(Nat::Easy, Nat::Easy);
    EXPECT_TRUE(opened_to(run)) << run.transcript;
    // The offer names the controller's router, as the server saw it.
    EXPECT_TRUE(run.host_logged("offer     from 198.18.2.2 (key ")) << run.transcript;
    EXPECT_FALSE(run.controller_logged("birthday")) << run.transcript;
    EXPECT_TRUE(run.controller_logged("answer    its candidates [")) << run.transcript;
}

struct BirthdayCase {
    const char* name;
    Nat host;
    Nat controller;
    const char* controller_line;  // what the controller's connection logs of its probing
};

void PrintTo(const BirthdayCase& c, std::ostream* os) { *os << c.name; }

class LinkBirthday : public LinkLab, public ::testing::WithParamInterface<BirthdayCase> {};

TEST_P(LinkBirthday, OpensASessionEachRun) {
    const auto& c = GetParam();
    int opened = 0;
    for (int i = 0; i < runs(); ++i) {
        const auto run = run_lab(c.host, c.controller);
        EXPECT_TRUE(run.controller_logged(c.controller_line)) << run.transcript;
        const bool ok = opened_to(run);
        EXPECT_TRUE(ok) << "run " << i + 1 << "\n" << run.transcript;
        opened += ok;
    }
    std::cout << "through the link service (" << c.name << "): " << opened << " of " << runs() << " runs opened\n";
}

INSTANTIATE_TEST_SUITE_P(EasyToHard, LinkBirthday,
                         ::testing::Values(BirthdayCase{"hard host", Nat::Hard, Nat::Easy,
                                                        "birthday  hard NAT there: probing 198.18.1.2"},
                                           BirthdayCase{"hard controller", Nat::Easy, Nat::Hard,
                                                        "birthday  hard NAT here: "}),
                         [](const auto& info) {
                             return std::string(info.param.host == Nat::Hard ? "HardHost" : "HardController");
                         });

TEST_F(LinkLab, HardToHardCannotMeet) {
    const auto run = run_lab(Nat::Hard, Nat::Hard);
    EXPECT_TRUE(run.controller_logged("birthday  hard NAT on both sides: cannot meet")) << run.transcript;
    EXPECT_TRUE(run.outcome.starts_with("failed No direct path to this computer: its network and this one cannot be "
                                        "joined without a relay, which Belvantor does not have yet. ("))
        << run.transcript;
}

TEST_F(LinkLab, ABindingOfAnotherComputerIsRefused) {
    const auto run = run_lab(Nat::Easy, Nat::Easy, {"--connect-reply", "other-binding"});
    EXPECT_EQ(run.outcome, "failed the link service's binding for this computer does not check") << run.transcript;
}

TEST_F(LinkLab, AHostWithoutTheBoundKeyIsRefused) {
    const auto run = run_lab(Nat::Easy, Nat::Easy, {"--connect-reply", "other-key"});
    // The binding checks, so the route comes; the key the host presents
    // does not match it.
    EXPECT_TRUE(run.controller_logged("answer    its candidates [")) << run.transcript;
    EXPECT_EQ(run.outcome, "failed the computer presented another key than its binding") << run.transcript;
}

}  // namespace
}  // namespace bv::client
