// NAT traversal through real Linux NAT: a "public" namespace with two STUN
// servers, two router namespaces masquerading for a private namespace each,
// and the host and the controller as separate programs behind them. The
// test stands in for the server and relays their candidate lines.
//
// BV_NAT_RUNS sets how often the birthday cases run (3 by default).

#include "support/nat_lab.hpp"
#include "support/netns.hpp"
#include "support/stun_peers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bv::lan::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* peer_program = BV_BINARY_DIR "/packages/core/lan/bv_lan_nat_peer";

struct PeerRun {
    std::string identity;
    std::vector<std::string> logs;
    std::string outcome;
    std::optional<int> exit_status;
    std::string transcript;
};

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct PairRun {
    PeerRun host;
    PeerRun controller;
    std::string describe() const {
        return "host:\n" + host.transcript + "controller:\n" + controller.transcript;
    }
};

// Reads one program's lines up to the one that starts with `until`,
// forwarding its candidate lines to `relay`.
std::optional<std::string> read_until(NamespaceProcess& from, PeerRun& run, const std::string& until,
                                      Clock::time_point deadline, NamespaceProcess* relay = nullptr) {
    while (auto line = from.read_line(deadline)) {
        run.transcript += "  " + *line + "\n";
        if (line->rfind("identity ", 0) == 0) run.identity = line->substr(9);
        if (line->rfind("log ", 0) == 0) run.logs.push_back(line->substr(4));
        if (relay && line->rfind("candidate", 0) == 0) relay->write_line(*line);
        if (line->rfind(until, 0) == 0) return line;
    }
    return std::nullopt;
}

// Both programs from start to their outcome: the controller's lines go to
// the host as its offer, the host's answer back. The host's outcome is
// waited for only when a connection is expected.
PairRun run_pair(const NatLab& lab, bool wait_for_host) {
    PairRun out;
    const auto stun = lab.stun_args();
    auto args = [&](const char* role) {
        std::vector<std::string> a{peer_program, "--role", role};
        a.insert(a.end(), stun.begin(), stun.end());
        return a;
    };
    auto host = NamespaceProcess::start(lab.host(), args("host"), (lab.dir / "host.err").string());
    auto controller =
        NamespaceProcess::start(lab.controller(), args("controller"), (lab.dir / "controller.err").string());
    if (!host || !controller) {
        ADD_FAILURE() << "cannot start the peers: " << (host ? controller.error() : host.error());
        return out;
    }
    // Generous: the slowest path (probing, then a 6 s race) takes about 12 s.
    const auto deadline = Clock::now() + 60s;
    const bool swapped = read_until(*controller, out.controller, "candidates end", deadline, &*host) &&
                         read_until(*host, out.host, "candidates end", deadline, &*controller);
    if (swapped) {
        if (auto line = read_until(*controller, out.controller, "outcome ", deadline)) out.controller.outcome = *line;
        out.controller.exit_status = controller->wait_exit(deadline);
        if (wait_for_host) {
            if (auto line = read_until(*host, out.host, "outcome ", deadline)) out.host.outcome = *line;
            out.host.exit_status = host->wait_exit(deadline);
        }
    }
    out.host.transcript += "  " + host->state() + "\n  stderr: " + file_text(lab.dir / "host.err") + "\n";
    out.controller.transcript +=
        "  " + controller->state() + "\n  stderr: " + file_text(lab.dir / "controller.err") + "\n";
    if (!swapped) ADD_FAILURE() << "candidate lines did not come\n" << out.describe();
    return out;
}

bool has_log(const PeerRun& run, const std::string& prefix) {
    for (const auto& l : run.logs)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// "easy" or "hard" as the side's STUN discovery judged its NAT, when the
// mapping is on the router's public address.
std::string nat_seen(const PeerRun& run, const std::string& public_ip) {
    const std::string prefix = "stun      mapped " + public_ip + ":";
    for (const auto& l : run.logs)
        if (l.rfind(prefix, 0) == 0) return l.substr(l.rfind(' ') + 1);
    return "not discovered";
}

// "outcome connected <address> alpn <n> peer <hex>" from one side's view.
bool connected_to(const PeerRun& self, const PeerRun& peer, const std::string& peer_public_ip) {
    std::istringstream words(self.outcome);
    std::string outcome, connected, address, alpn, version, peer_word, key;
    words >> outcome >> connected >> address >> alpn >> version >> peer_word >> key;
    return connected == "connected" && address.rfind(peer_public_ip + ":", 0) == 0 && alpn == "alpn" &&
           version == "1" && key == peer.identity && !key.empty() && self.exit_status == 0;
}

class NatTraversal : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
        if (!find_turnserver()) GTEST_SKIP() << "turnserver (coturn) is not on PATH";
        ASSERT_TRUE(std::filesystem::exists(peer_program)) << peer_program;
    }

    // Both programs through a fresh lab, each side's view of its own NAT
    // checked; nothing when the lab could not be built.
    static std::optional<PairRun> run_through(Nat host, Nat controller, bool wait_for_host) {
        auto lab = NatLab::build(host, controller);
        if (!lab) {
            ADD_FAILURE() << "building the namespaces: " << lab.error();
            return std::nullopt;
        }
        auto run = run_pair(**lab, wait_for_host);
        auto word = [](Nat nat) { return nat == Nat::Hard ? "hard" : "easy"; };
        EXPECT_EQ(nat_seen(run.host, "198.18.1.2"), word(host)) << run.describe();
        EXPECT_EQ(nat_seen(run.controller, "198.18.2.2"), word(controller)) << run.describe();
        return run;
    }

    static int runs() {
        const char* n = std::getenv("BV_NAT_RUNS");
        return n && std::atoi(n) > 0 ? std::atoi(n) : 3;
    }
};

TEST_F(NatTraversal, EasyToEasyPunchingOpensQuicAcrossBothNats) {
    const auto found = run_through(Nat::Easy, Nat::Easy, true);
    ASSERT_TRUE(found);
    const auto& run = *found;
    EXPECT_FALSE(has_log(run.host, "birthday") || has_log(run.controller, "birthday")) << run.describe();
    EXPECT_TRUE(has_log(run.host, "quic      accepted on the agent socket")) << run.describe();
    EXPECT_TRUE(connected_to(run.controller, run.host, "198.18.1.2")) << run.describe();
    EXPECT_TRUE(connected_to(run.host, run.controller, "198.18.2.2")) << run.describe();
}

struct BirthdayCase {
    const char* name;
    Nat host;
    Nat controller;
    // The easy side that fires the probes is the host (else the controller).
    bool host_probes;
};

void PrintTo(const BirthdayCase& c, std::ostream* os) { *os << c.name; }

class Birthday : public NatTraversal, public ::testing::WithParamInterface<BirthdayCase> {};

TEST_P(Birthday, ProbingOpensQuicEachRun) {
    const auto& c = GetParam();
    const int total = runs();
    int connected = 0;
    for (int i = 0; i < total; ++i) {
        const auto found = run_through(c.host, c.controller, true);
        ASSERT_TRUE(found);
        const auto& run = *found;
        // The hard side's winning probe socket carries the connection. (The
        // winner may have heard the easy side's punch rather than its
        // probes, when its mapping took the port of the reflexive address;
        // then the easy side's probe wait ends empty and the reflexive
        // candidate reaches the winner all the same.)
        if (c.host_probes) {
            EXPECT_TRUE(has_log(run.host, "birthday  hard NAT there: probing 198.18.2.2")) << run.describe();
            EXPECT_TRUE(has_log(run.controller, "quic      connecting from the probe socket")) << run.describe();
        } else {
            EXPECT_TRUE(has_log(run.host, "birthday  probe socket won")) << run.describe();
            EXPECT_TRUE(has_log(run.host, "quic      accepted on the probe socket")) << run.describe();
        }
        const bool ok = connected_to(run.controller, run.host, "198.18.1.2") &&
                        connected_to(run.host, run.controller, "198.18.2.2");
        EXPECT_TRUE(ok) << "run " << i + 1 << "\n" << run.describe();
        connected += ok;
    }
    std::cout << "birthday probing (" << c.name << "): " << connected << " of " << total << " runs connected\n";
}

INSTANTIATE_TEST_SUITE_P(EasyToHard, Birthday,
                         ::testing::Values(BirthdayCase{"hard host", Nat::Hard, Nat::Easy, false},
                                           BirthdayCase{"hard controller", Nat::Easy, Nat::Hard, true}),
                         [](const auto& info) {
                             return std::string(info.param.host == Nat::Hard ? "HardHost" : "HardController");
                         });

TEST_F(NatTraversal, HardToHardCannotMeet) {
    const auto found = run_through(Nat::Hard, Nat::Hard, false);
    ASSERT_TRUE(found);
    const auto& run = *found;
    EXPECT_EQ(run.controller.outcome, "outcome failed birthday  hard NAT on both sides: cannot meet")
        << run.describe();
    EXPECT_TRUE(has_log(run.controller, "birthday  hard NAT on both sides: cannot meet")) << run.describe();
    EXPECT_EQ(run.controller.exit_status, 1) << run.describe();
}

}  // namespace
}  // namespace bv::lan::testing
