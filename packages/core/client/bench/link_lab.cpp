// Connections through the link service across the NAT lab: for each pair
// of NATs (easy to easy, a hard host, a hard controller) one host comes up
// behind router 1 and controllers connect to it one after another from
// behind router 2, each a process of its own. Each run's time is the
// controller's, from its connect call to the first frame decoded into its
// Screen. Easy to easy runs twice: with an account grant (no password
// stretching at either end) and with the password (one Argon2id stretching
// on the controller). Prints, per case, how many runs opened and the
// median, 90th percentile and worst time, then the median and 90th
// percentile of each stage:
//   stun   the controller's STUN discovery
//   relay  the signed connect request, relayed to the host and answered
//   race   from the answer to the QUIC attempts (the birthday probing's
//          wait; nothing without it)
//   quic   the QUIC race: punching's effect, the stagger and the handshake
//   login  the session start on the QUIC connection (password or grant)
//   frame  from the open session to the first frame shown
// and, for the birthday cases, how far the hard side's race started after
// the easy side's first spray burst, and in how many opened runs the race
// was won by a probe of the controller's that the spraying host answered.
// A run that did not open prints its
// timeline: both sides' marks on the machine's steady clock, from the
// controller's connect call.
//
// Each hard controller's run gets a lab of its own: the easy host sprays
// from its one agent socket, and its NAT keeps every port of a spray open
// toward the controller's IP for its UDP time-out (30 s), so a later
// attempt's probe sockets would find open ports left by the attempts
// before (the host answers their probes), which one person's first attempt
// does not.
//
//   bench_client_link_lab [runs [case]]   (20 runs by default; needs root;
//                                          only the cases whose name holds
//                                          the second argument)
//
// BV_LAB_TIMELINES=1 prints the timeline of every run, and
// BV_LAB_TRANSCRIPTS=1 what both sides said in a run that did not open.

#include "support/link_lab.hpp"
#include "support/netns.hpp"
#include "support/x_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using bv::client::testing::LinkAttempt;
using bv::client::testing::LinkLab;
using bv::client::testing::Nat;

struct Case {
    const char* name;
    Nat host;
    Nat controller;
    std::vector<std::string> controller_args;
    bool lab_per_run = false;
};

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

// One mark: side ('h' or 'c'), what, ms from the connect call.
struct Mark {
    char side;
    std::string what;
    double ms;
};

std::vector<Mark> marks_of(const LinkAttempt& attempt) {
    std::vector<Mark> out;
    long long origin = -1;
    for (const auto& t : attempt.traces) {
        // "trace <ns> <side> <mark>"
        char* end = nullptr;
        const long long ns = std::strtoll(t.c_str() + 6, &end, 10);
        if (!end || end[0] != ' ' || !end[1] || end[2] != ' ') continue;
        const char side = end[1];
        std::string what = end + 3;
        if (side == 'c' && what == "connect" && origin < 0) origin = ns;
        out.push_back({side, std::move(what), double(ns)});
    }
    if (origin < 0) return {};
    for (auto& m : out) m.ms = (m.ms - double(origin)) / 1e6;
    std::stable_sort(out.begin(), out.end(), [](const Mark& a, const Mark& b) { return a.ms < b.ms; });
    return out;
}

std::optional<double> first(const std::vector<Mark>& marks, char side, const std::string& prefix) {
    for (const auto& m : marks)
        if (m.side == side && m.what.starts_with(prefix)) return m.ms;
    return std::nullopt;
}

// The spray's 32 bursts as one line; every other mark on a line of its own.
void print_timeline(const std::vector<Mark>& marks) {
    std::map<char, std::vector<double>> sprays;
    for (const auto& m : marks)
        if (m.what.starts_with("spray ")) sprays[m.side].push_back(m.ms);
    std::map<char, bool> shown;
    for (const auto& m : marks) {
        const char* who = m.side == 'h' ? "host      " : "controller";
        if (!m.what.starts_with("spray ")) {
            std::fprintf(stderr, "    %9.1f ms  %s  %s\n", m.ms, who, m.what.c_str());
            continue;
        }
        if (shown[m.side]) continue;
        shown[m.side] = true;
        const auto& s = sprays[m.side];
        std::fprintf(stderr, "    %9.1f ms  %s  spray: %zu bursts, the last at %.1f ms\n", m.ms, who, s.size(),
                     s.back());
    }
}

struct Stages {
    std::map<std::string, std::vector<double>> ms;
    int answered = 0;  // runs won by a probe that the host answered
    void add(const char* stage, std::optional<double> from, std::optional<double> to) {
        if (from && to) ms[stage].push_back(*to - *from);
    }
};

const char* const stage_names[] = {"stun", "relay", "race", "quic", "login", "frame", "lead"};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (auto why = bv::lan::testing::netns_unavailable()) {
        std::fprintf(stderr, "cannot build the lab: %s\n", why->c_str());
        return 2;
    }
    bv::media::testing::XServer x;
    const Case cases[] = {
        {"easy to easy, account grant", Nat::Easy, Nat::Easy, {"--token", "good-token"}},
        {"easy to easy, password", Nat::Easy, Nat::Easy, {}},
        {"hard host, password", Nat::Hard, Nat::Easy, {}},
        {"hard controller, password", Nat::Easy, Nat::Hard, {}, true},
    };
    std::vector<std::pair<std::string, Stages>> all_stages;
    std::printf("%-30s %7s %9s %9s %9s\n", "case", "opened", "p50 ms", "p90 ms", "max ms");
    std::fflush(stdout);
    // A second argument picks the cases whose name holds it.
    const std::string only = argc > 2 ? argv[2] : "";
    for (const auto& c : cases) {
        if (!std::string(c.name).contains(only)) continue;
        auto lab = LinkLab::start(x.display(), c.host, c.controller);
        if (!lab) {
            std::fprintf(stderr, "%s: %s\n", c.name, lab.error().c_str());
            return 1;
        }
        std::vector<double> ms;
        Stages stages;
        for (int i = 0; i < runs; ++i) {
            if (c.lab_per_run && i > 0) {
                lab->reset();  // its namespaces go before the next one's come
                lab = LinkLab::start(x.display(), c.host, c.controller);
                if (!lab) {
                    std::fprintf(stderr, "%s, run %d: %s\n", c.name, i + 1, lab.error().c_str());
                    return 1;
                }
            }
            auto attempt = (*lab)->connect(c.controller_args);
            const auto marks = marks_of(attempt);
            if (!attempt.opened_to((*lab)->host_key())) {
                std::fprintf(stderr, "%s, run %d: %s\n", c.name, i + 1, attempt.outcome.c_str());
                print_timeline(marks);
                if (std::getenv("BV_LAB_TRANSCRIPTS")) std::fprintf(stderr, "%s\n", attempt.transcript.c_str());
                continue;
            }
            ms.push_back(attempt.frame_ms());
            if (std::getenv("BV_LAB_TIMELINES")) {
                std::fprintf(stderr, "%s, run %d: %.1f ms\n", c.name, i + 1, attempt.frame_ms());
                print_timeline(marks);
            }
            stages.add("stun", first(marks, 'c', "stun"), first(marks, 'c', "stun done"));
            stages.add("relay", first(marks, 'c', "relay"), first(marks, 'c', "reply"));
            stages.add("race", first(marks, 'c', "reply"), first(marks, 'c', "quic race"));
            stages.add("quic", first(marks, 'c', "quic race"), first(marks, 'c', "quic connected"));
            stages.add("login", first(marks, 'c', "quic connected"), first(marks, 'c', "settled"));
            stages.add("frame", first(marks, 'c', "settled"), attempt.frame_ms());
            // How long after the easy side's first burst the hard side's
            // sockets started sending.
            const char hard = c.host == Nat::Hard ? 'h' : 'c';
            const char easy = hard == 'h' ? 'c' : 'h';
            if (c.host != c.controller)
                stages.add("lead", first(marks, easy, "spray 0"), first(marks, hard, "race "));
            // The host answered the probe that won (the winner's own
            // indications are answered too, after it).
            const auto answered = first(marks, 'h', "answered ");
            const auto won = first(marks, 'c', "race won ");
            if (answered && won && *answered < *won) ++stages.answered;
        }
        all_stages.emplace_back(c.name, std::move(stages));
        if (ms.empty()) {
            std::printf("%-30s %3zu/%-3d\n", c.name, ms.size(), runs);
            continue;
        }
        std::printf("%-30s %3zu/%-3d %9.1f %9.1f %9.1f\n", c.name, ms.size(), runs, at(ms, 0.5), at(ms, 0.9),
                    *std::max_element(ms.begin(), ms.end()));
        std::fflush(stdout);
    }
    std::printf("\nstages of the opened runs, ms (p50 / p90); lead: the hard side's race after the first spray\n");
    std::printf("%-30s", "case");
    for (const char* s : stage_names) std::printf(" %13s", s);
    std::printf("\n");
    for (const auto& [name, stages] : all_stages) {
        std::printf("%-30s", name.c_str());
        for (const char* s : stage_names) {
            const auto found = stages.ms.find(s);
            if (found == stages.ms.end() || found->second.empty()) {
                std::printf(" %13s", "-");
                continue;
            }
            char cell[32];
            std::snprintf(cell, sizeof cell, "%.0f / %.0f", at(found->second, 0.5), at(found->second, 0.9));
            std::printf(" %13s", cell);
        }
        std::printf("\n");
    }
    for (const auto& [name, stages] : all_stages)
        if (stages.answered > 0)
            std::printf("%s: won through the host's answer to a probe in %d opened runs\n", name.c_str(),
                        stages.answered);
    return 0;
}
