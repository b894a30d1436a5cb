// A whole host admitting controllers that come one after another, some of
// them careless or hostile: a login that freezes or dies with its password
// attempt in flight keeps newcomers out only for a short while, also when it
// comes back every few seconds, and a controller that logs in again right
// after its session ended is never turned away as busy. The host and every
// controller are processes of their own inside a network namespace of the
// test, and the host shows a private X server.

#include "support/host_peers.hpp"
#include "support/stretch_watch.hpp"
#include "support/x_server.hpp"

#include <bv/session/handshake_actions.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

namespace bv::client {
namespace {

using testing::Clock;
using testing::ControllerPeer;
using testing::HostPeer;
using testing::json;
using testing::NetNamespace;
using testing::WholeHost;
using namespace std::chrono_literals;

constexpr const char* password = "pw";

// Answers every prompt yes and ends every session as soon as it is open,
// until stopped; the only reader of the host meanwhile.
class Attendant {
public:
    explicit Attendant(HostPeer& host) : host_(host), thread_([this] { run(); }) {}
    ~Attendant() { stop(); }
    void stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        while (running_.load()) {
            auto line = host_.until("event ", 1s);
            if (!line) continue;
            auto event = json::parse(line->substr(6));
            if (event["event"] == "prompt")
                host_.send("answer " + std::to_string(event["id"].get<std::uint32_t>()) + " yes");
            else if (event["event"] == "session" && event["state"] == "open")
                host_.send("end");
        }
    }

    HostPeer& host_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A host with the password, showing a private X server, attended.
struct AttendedHost {
    explicit AttendedHost(WholeHost& test)
        : host(*test.ns, test.config({{"port", 0}, {"bind", "127.0.0.1"}, {"password", password}}), test.errors(),
               {"DISPLAY=" + x.display()}) {
        auto ready = host.event("ready");
        if (!ready) {
            ADD_FAILURE() << host.story();
            return;
        }
        address = (*ready)["addresses"][0].get<std::string>();
        attendant.emplace(host);
    }
    void stop() {
        attendant.reset();
        host.stop();
    }

    media::testing::XServer x;
    HostPeer host;
    std::string address;
    std::optional<Attendant> attendant;
};

enum class Login { Opened, Busy, Other };

// One login of a controller with the right password, to its end when it
// opened (the attendant ends it).
Login log_in(const NetNamespace& ns, const std::filesystem::path& folder, const std::string& address,
             std::string* story = nullptr) {
    ControllerPeer controller(ns, folder, address, password);
    auto first = controller.until("");
    Login result = Login::Other;
    if (first && first->starts_with("opened "))
        result = controller.until("ended ") ? Login::Opened : Login::Other;
    else if (first == "refused code=5")
        result = Login::Busy;
    if (result == Login::Other && story) *story += controller.story();
    return result;
}

// A new controller with a wrong password, stopped or killed once it
// stretches the password: the host then holds the one attempt record that
// every unknown controller shares, until the attempt's finish comes.
class Staller {
public:
    Staller(const NetNamespace& ns, const std::filesystem::path& folder, const std::string& address,
            const std::string& way, int signal)
        : peer(ns, folder, address, "not the password", way) {
        stalled = testing::wait_for_stretching(peer.pid(), 10s) && peer.signal(signal);
    }

    ControllerPeer peer;
    bool stalled = false;
};

struct StallCase {
    const char* label;
    const char* way;
    int signal;
    bool held;  // false: the host sees the connection go and frees the record at once
};

class StalledLogin : public WholeHost, public ::testing::WithParamInterface<StallCase> {};

// The newcomer's logins are tried again while they are busy, each with a
// fresh process, up to well before the 30 s step limit and well after the
// short limit. Where the stall holds the record, a round counts once a
// newcomer was busy first; one whose newcomer came only after the record
// was free again (a slow start) is tried again with a new staller.
TEST_P(StalledLogin, KeepsNewcomersOutOnlyForTheShortLimit) {
    AttendedHost site(*this);
    ASSERT_FALSE(site.address.empty());
    const auto& address = site.address;

    bool held = false;
    for (int round = 0; round < 5 && !held; ++round) {
        Staller staller(*ns, controller_dir(100 + round), address, GetParam().way, GetParam().signal);
        ASSERT_TRUE(staller.stalled) << staller.peer.story();
        const auto stalled_at = Clock::now();
        int busy = 0;
        std::string story;
        Login last = Login::Other;
        for (;;) {
            last = log_in(*ns, controller_dir(200 + round), address, &story);
            if (last != Login::Busy || Clock::now() - stalled_at > 20s) break;
            ++busy;
            std::this_thread::sleep_for(200ms);
        }
        if (!GetParam().held) {
            EXPECT_EQ(busy, 0);
            EXPECT_EQ(last, Login::Opened) << story;
            break;
        }
        if (busy == 0 && last == Login::Opened) continue;
        held = true;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stalled_at);
        std::cout << GetParam().label << ": opened after " << busy << " busy logins, " << waited.count()
                  << " ms after the stall; the short limit is "
                  << std::chrono::seconds(session::password_finish_limit).count() << " s\n";
        EXPECT_EQ(last, Login::Opened) << busy << " busy\n" << story;
    }
    EXPECT_EQ(held, GetParam().held) << "no stall held the record of unknown controllers";
    site.stop();
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledLogin,
                         ::testing::Values(StallCase{"StoppedOverTcp", "tcp", SIGSTOP, true},
                                           StallCase{"KilledOverQuic", "quic", SIGKILL, true},
                                           StallCase{"KilledOverTcp", "tcp", SIGKILL, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// An attacker stalls a login every 8 s for a minute while newcomers try one
// login each, one every 2 s: most of them open.
TEST_F(WholeHost, AStallEveryEightSecondsForAMinuteStillLetsNewcomersThrough) {
    AttendedHost site(*this);
    ASSERT_FALSE(site.address.empty());
    const auto& address = site.address;

    std::atomic<bool> attacking{true};
    std::atomic<int> stalls{0};
    std::thread attacker([&] {
        std::unique_ptr<Staller> current;
        for (int n = 0; attacking.load();) {
            const auto next = Clock::now() + 8s;
            // One that was refused (it came during a newcomer's login) is
            // replaced at once.
            std::unique_ptr<Staller> stalled;
            while (attacking.load() && !stalled) {
                auto staller = std::make_unique<Staller>(*ns, controller_dir(1000 + n++), address, "tcp", SIGSTOP);
                if (staller->stalled) stalled = std::move(staller);
            }
            if (stalled) ++stalls;
            // The one before is killed: the host has cut it long ago.
            current = std::move(stalled);
            while (attacking.load() && Clock::now() < next) std::this_thread::sleep_for(20ms);
        }
    });

    int opened = 0, busy = 0, other = 0;
    std::string story;
    const auto end = Clock::now() + 60s;
    for (int n = 0; Clock::now() < end; ++n) {
        const auto next = Clock::now() + 2s;
        switch (log_in(*ns, controller_dir(n), address, &story)) {
            case Login::Opened: ++opened; break;
            case Login::Busy: ++busy; break;
            case Login::Other: ++other; break;
        }
        std::this_thread::sleep_until(next);
    }
    attacking.store(false);
    attacker.join();
    std::cout << "newcomers: " << opened << " opened, " << busy << " busy, " << other << " other, during "
              << stalls.load() << " stalls; the short limit is "
              << std::chrono::seconds(session::password_finish_limit).count() << " s\n";
    EXPECT_GE(stalls.load(), 6);
    EXPECT_EQ(other, 0) << story;
    // With the record held for the whole 30 s step, about one newcomer in
    // seven got through; with the short limit about half or more do, fewer
    // on a machine slowed down (the stretching holds the record longer).
    // A third tells the two apart without depending on the machine's speed.
    EXPECT_GE(3 * opened, opened + busy + other);
    site.stop();
}

// Each login comes right after the controller before it read that its
// session ended: the one-session slot is free by then.
TEST_F(WholeHost, ALoginRightAfterTheEndIsNeverBusy) {
    AttendedHost site(*this);
    ASSERT_FALSE(site.address.empty());
    const auto& address = site.address;
    int opened = 0;
    std::string story;
    for (int n = 0; n < 30; ++n) opened += log_in(*ns, controller_dir(n), address, &story) == Login::Opened;
    EXPECT_EQ(opened, 30) << story;
    site.stop();
}

}  // namespace
}  // namespace bv::client
