// Connections through the link service across the NAT lab: for each pair
// of NATs (easy to easy, a hard host, a hard controller) one host comes up
// behind router 1 and controllers connect to it one after another from
// behind router 2, each a process of its own. Each run's time is the
// controller's, from its connect call to the first frame decoded into its
// Screen. Easy to easy runs twice: with an account grant (no password
// stretching at either end) and with the password (one Argon2id stretching
// on the controller). Prints, per case, how many runs opened and the
// median, 90th percentile and worst time.
//
//   bench_client_link_lab [runs]      (20 by default; needs root)

#include "support/link_lab.hpp"
#include "support/netns.hpp"
#include "support/x_server.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bv::client::testing::LinkLab;
using bv::client::testing::Nat;

struct Case {
    const char* name;
    Nat host;
    Nat controller;
    std::vector<std::string> controller_args;
};

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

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
        {"hard controller, password", Nat::Easy, Nat::Hard, {}},
    };
    std::printf("%-30s %7s %9s %9s %9s\n", "case", "opened", "p50 ms", "p90 ms", "max ms");
    for (const auto& c : cases) {
        auto lab = LinkLab::start(x.display(), c.host, c.controller);
        if (!lab) {
            std::fprintf(stderr, "%s: %s\n", c.name, lab.error().c_str());
            return 1;
        }
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            auto attempt = (*lab)->connect(c.controller_args);
            if (attempt.opened_to((*lab)->host_key()))
                ms.push_back(attempt.frame_ms());
            else
                std::fprintf(stderr, "%s, run %d: %s\n", c.name, i + 1, attempt.outcome.c_str());
        }
        if (ms.empty()) {
            std::printf("%-30s %3zu/%-3d\n", c.name, ms.size(), runs);
            continue;
        }
        std::printf("%-30s %3zu/%-3d %9.1f %9.1f %9.1f\n", c.name, ms.size(), runs, at(ms, 0.5), at(ms, 0.9),
                    *std::max_element(ms.begin(), ms.end()));
    }
    return 0;
}
