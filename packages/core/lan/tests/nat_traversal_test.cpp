// NAT traversal through real Linux NAT: a "public" namespace with two STUN
// servers, two router namespaces masquerading for a private namespace each,
// and the host and the controller as separate programs behind them. The
// test stands in for the server and relays their candidate lines.
//
// An easy NAT is plain masquerade, which keeps the source port for every
// destination; a hard NAT maps each destination to a fresh random port, so
// the two STUN servers see two different ports. Both routers drop
// unsolicited traffic from outside, as home routers do.
//
// BV_NAT_RUNS sets how often the birthday cases run (3 by default).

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

enum class Nat { Easy, Hard };

std::string router_rules(Nat nat) {
    // The input rule also keeps a peer's early punch from becoming a
    // tracked connection to the router itself, which would take the port
    // the router's own mapping needs.
    return std::string("table ip nat {\n"
                       " chain postrouting {\n"
                       "  type nat hook postrouting priority srcnat; policy accept;\n"
                       "  oifname \"wan\" masquerade") +
           (nat == Nat::Hard ? " fully-random" : "") +
           "\n }\n}\n"
           "table inet filter {\n"
           " chain input {\n"
           "  type filter hook input priority filter; policy accept;\n"
           "  iifname \"wan\" ct state new drop\n"
           " }\n"
           " chain forward {\n"
           "  type filter hook forward priority filter; policy accept;\n"
           "  iifname \"wan\" ct state new drop\n"
           " }\n"
           "}\n";
}

// One setup step of NatLab::build; the first failure ends the build.
#define TRY(expr)                                                              \
    do {                                                                       \
        if (auto done_ = (expr); !done_) return std::unexpected(done_.error()); \
    } while (0)

// Site 1 holds the host, site 2 the controller. Torn down in order: the
// STUN servers first, then the thread that started them, then the
// namespaces (and with them every link, route and ruleset).
struct NatLab {
    std::string prefix;
    std::filesystem::path dir;
    std::vector<NetNamespace> namespaces;  // public, router 1, host, router 2, controller
    std::unique_ptr<NamespaceThread> public_thread;
    std::vector<Coturn> stun;

    const NetNamespace& host() const { return namespaces[2]; }
    const NetNamespace& controller() const { return namespaces[4]; }
    std::vector<std::string> stun_args() const {
        std::vector<std::string> out;
        for (const auto& s : stun) out.insert(out.end(), {"--stun", s.host_and_port()});
        return out;
    }

    ~NatLab() {
        stun.clear();
        public_thread.reset();
        namespaces.clear();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static std::expected<std::unique_ptr<NatLab>, std::string> build(Nat host_nat, Nat controller_nat) {
        auto lab = std::make_unique<NatLab>();
        lab->prefix = unique_netns_prefix();
        lab->dir = std::filesystem::temp_directory_path() / lab->prefix;
        std::filesystem::create_directories(lab->dir);
        for (const char* role : {"pub", "r1", "h", "r2", "c"}) {
            auto ns = NetNamespace::create(lab->prefix + role);
            if (!ns) return std::unexpected(ns.error());
            lab->namespaces.push_back(std::move(*ns));
        }
        const auto& pub = lab->namespaces[0];
        TRY(pub.ip({"addr", "add", "198.18.0.1/32", "dev", "lo"}));
        TRY(pub.ip({"addr", "add", "198.18.0.2/32", "dev", "lo"}));
        TRY(pub.sysctl("net.ipv4.ip_forward", "1"));
        for (int site = 1; site <= 2; ++site) {
            const auto& router = lab->namespaces[std::size_t(site * 2 - 1)];
            const auto& peer = lab->namespaces[std::size_t(site * 2)];
            const auto s = std::to_string(site);
            TRY(add_veth(pub, "site" + s, "198.18." + s + ".1/24", router, "wan", "198.18." + s + ".2/24"));
            TRY(add_veth(router, "lan", "10." + s + ".0.1/24", peer, "eth0", "10." + s + ".0.2/24"));
            TRY(router.ip({"route", "add", "default", "via", "198.18." + s + ".1"}));
            TRY(peer.ip({"route", "add", "default", "via", "10." + s + ".0.1"}));
            TRY(router.sysctl("net.ipv4.ip_forward", "1"));
            TRY(router.nft(router_rules(site == 1 ? host_nat : controller_nat)));
        }
        auto thread = NamespaceThread::enter(pub);
        if (!thread) return std::unexpected(thread.error());
        lab->public_thread = std::move(*thread);
        // Two server IPs, so that a hard NAT shows two mappings.
        auto servers = lab->public_thread->run([]() -> std::expected<std::vector<Coturn>, std::string> {
            std::vector<Coturn> out;
            for (const char* ip : {"198.18.0.1", "198.18.0.2"}) {
                std::string why;
                auto server = Coturn::start(ip, why);
                if (!server) return std::unexpected(why);
                out.push_back(std::move(*server));
            }
            return out;
        });
        if (!servers) return std::unexpected(servers.error());
        lab->stun = std::move(*servers);
        return lab;
    }
};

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
