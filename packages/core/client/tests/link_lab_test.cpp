// A controller reaches a host through the link service across real Linux
// NAT: the test registration server stands for the link service in the
// public namespace of the lan package's NAT lab, beside the two coturn
// STUN servers; behind each router runs one side as a program of its own.
// The host, a whole host from its HostConfig, registers and holds its
// line; the controller's connect request is relayed to it as an offer,
// both punch (and probe when one NAT is hard), a QUIC session opens with
// the host's password, and the first frame of the host's Xvfb is decoded
// into the controller's Screen. The host reaches the X server through its
// socket file, since abstract sockets stay in the namespace that made them.
//
// BV_NAT_RUNS sets how often the birthday cases run (3 by default).

#include "support/link_lab.hpp"
#include "support/stun_peers.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace bv::client {
namespace {

using testing::LinkAttempt;
using testing::LinkLab;
using testing::Nat;

int runs() {
    const char* n = std::getenv("BV_NAT_RUNS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 3;
}

class LinkThroughNat : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = lan::testing::netns_unavailable()) GTEST_SKIP() << *why;
        if (!lan::testing::find_turnserver()) GTEST_SKIP() << "turnserver (coturn) is not on PATH";
        x.emplace();
    }
    // A fresh lab with its host up, and one controller through it.
    struct Run {
        std::string host_key;
        std::string host_log;
        LinkAttempt attempt;
    };
    Run run(Nat host, Nat controller, std::vector<std::string> server_args = {}) {
        auto lab = LinkLab::start(x->display(), host, controller, std::move(server_args));
        if (!lab) {
            ADD_FAILURE() << lab.error();
            return {};
        }
        auto attempt = (*lab)->connect();
        return {(*lab)->host_key(), (*lab)->host_log(), std::move(attempt)};
    }
    std::optional<media::testing::XServer> x;
};

TEST_F(LinkThroughNat, EasyToEasyOpensASessionWithTheBoundHostAndShowsItsScreen) {
    const auto r = run(Nat::Easy, Nat::Easy);
    EXPECT_TRUE(r.attempt.opened_to(r.host_key)) << r.attempt.transcript;
    // The offer names the controller's router, as the server saw it.
    EXPECT_NE(r.host_log.find("offer     from 198.18.2.2 (key "), std::string::npos) << r.attempt.transcript;
    EXPECT_FALSE(r.attempt.logged("birthday")) << r.attempt.transcript;
    EXPECT_TRUE(r.attempt.logged("answer    its candidates [")) << r.attempt.transcript;
    EXPECT_TRUE(r.attempt.logged("Asking ")) << r.attempt.transcript;
    EXPECT_TRUE(r.attempt.logged("Connecting directly\u2026")) << r.attempt.transcript;
}

// With a wrong password, so only the grant could open it.
TEST_F(LinkThroughNat, AnAccountGrantForThisConnectionOpensIt) {
    auto lab = LinkLab::start(x->display(), Nat::Easy, Nat::Easy);
    ASSERT_TRUE(lab) << lab.error();
    const auto attempt = (*lab)->connect({"--token", "good-token"});
    EXPECT_TRUE(attempt.opened_to((*lab)->host_key())) << attempt.transcript;
}

struct BirthdayCase {
    const char* name;
    Nat host;
    Nat controller;
    const char* controller_line;  // what the controller's connection logs of its probing
};

void PrintTo(const BirthdayCase& c, std::ostream* os) { *os << c.name; }

class LinkBirthday : public LinkThroughNat, public ::testing::WithParamInterface<BirthdayCase> {};

// Every run opens: with 256 sockets against 2048 probes a race finds no
// winner in its time about once in 2500 runs. The benchmark
// reports the rate.
TEST_P(LinkBirthday, OpensASessionInEveryRun) {
    const auto& c = GetParam();
    int opened = 0;
    std::string lost;
    for (int i = 0; i < runs(); ++i) {
        const auto r = run(c.host, c.controller);
        EXPECT_TRUE(r.attempt.logged(c.controller_line)) << r.attempt.transcript;
        if (r.attempt.opened_to(r.host_key)) {
            ++opened;
        } else {
            lost += "run " + std::to_string(i + 1) + "\n" + r.attempt.transcript + "\n";
        }
    }
    EXPECT_EQ(opened, runs()) << lost;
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

// The two sides go out through different public addresses and offer no
// IPv6, so no address is left to try: the failure follows the verdict at
// once, with nothing punched, probed or raced before it.
TEST_F(LinkThroughNat, HardToHardFailsAtOnceWithoutARace) {
    const auto r = run(Nat::Hard, Nat::Hard);
    ASSERT_FALSE(r.attempt.logs.empty()) << r.attempt.transcript;
    EXPECT_EQ(r.attempt.logs.back(), "birthday  hard NAT on both sides: cannot meet") << r.attempt.transcript;
    EXPECT_FALSE(r.attempt.logged("Connecting directly")) << r.attempt.transcript;
    EXPECT_EQ(r.attempt.outcome, "failed No direct path to this computer: its network and this one cannot be joined "
                                 "without a relay, which Belvantor does not have yet. (no candidate)")
        << r.attempt.transcript;
    // The controller's marks end with the server's reply.
    std::vector<std::string> controller_marks;
    for (const auto& t : r.attempt.traces)
        if (const auto at = t.find(" c "); at != std::string::npos) controller_marks.push_back(t.substr(at + 3));
    ASSERT_FALSE(controller_marks.empty()) << r.attempt.transcript;
    EXPECT_EQ(controller_marks.back(), "reply") << r.attempt.transcript;
}

TEST_F(LinkThroughNat, ABindingOfAnotherComputerIsRefused) {
    const auto r = run(Nat::Easy, Nat::Easy, {"--connect-reply", "other-binding"});
    EXPECT_EQ(r.attempt.outcome, "failed the link service's binding for this computer does not check")
        << r.attempt.transcript;
}

TEST_F(LinkThroughNat, AHostWithoutTheBoundKeyIsRefused) {
    const auto r = run(Nat::Easy, Nat::Easy, {"--connect-reply", "other-key"});
    // The binding checks, so the route comes; the key the host presents
    // does not match it.
    EXPECT_TRUE(r.attempt.logged("answer    its candidates [")) << r.attempt.transcript;
    EXPECT_EQ(r.attempt.outcome, "failed the computer presented another key than its binding")
        << r.attempt.transcript;
}

TEST_F(LinkThroughNat, TheLinkServicesRefusalsAreExplained) {
    struct Case {
        const char* kind;
        const char* text;
    };
    const Case cases[] = {
        {"409", "This computer is not online."},
        {"404", "No computer has this ID."},
        {"504", "The computer did not answer the link service in time."},
        {"403", "The computer refused."},
    };
    for (const auto& c : cases) {
        const auto r = run(Nat::Easy, Nat::Easy, {"--answer", std::string("/api/connect=") + c.kind});
        EXPECT_EQ(r.attempt.outcome, std::string("failed ") + c.text) << r.attempt.transcript;
        EXPECT_FALSE(r.attempt.logged("Connecting directly")) << r.attempt.transcript;
    }
}

}  // namespace
}  // namespace bv::client
