// The connect procedure's own cost by address: connect_session from a
// session request to the open session, beside connect_address alone on a
// prepared request, against one agent on loopback over QUIC, runs
// alternated. Both run the same handshake with the same password
// stretching, so the difference of the medians is what the procedure adds
// (reading the identity file, the pin store path, the target's reading and
// the "open" event). Prints both medians, their 90th percentiles and the
// difference.
//
//   bench_client_connect [runs]      (20 by default)

#include <bv/client/session/connect.hpp>
#include <bv/lan/direct_flow.hpp>

#include "support/controller_agent.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <unistd.h>

namespace {

using namespace bv;
using Clock = std::chrono::steady_clock;

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

boost::asio::awaitable<void> close(session::DirectSession& session) {
    (void)co_await lan::send_end(session, 1);
    co_await lan::close_direct_session(session);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    auto& rt = runtime::shared_runtime();
    lan::testing::TestAgent agent(rt);
    const auto folder = std::filesystem::temp_directory_path() / ("bench-connect-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    const auto target = agent.address_text();
    auto direct = lan::testing::controller_request(folder, target);
    client::SessionRequest request;
    request.target = target;
    request.password = direct.password;
    request.dir = folder.string();
    client::ConnectOptions quic_only;
    quic_only.use_tcp = false;

    std::vector<double> alone, procedure;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        {
            const auto start = Clock::now();
            auto result = rt.block_on(lan::connect_address(direct, agent.address(), true, false));
            if (result && result->session) {
                alone.push_back(ms_since(start));
                rt.block_on(close(*result->session));
            } else {
                ++failed;
                std::fprintf(stderr, "connect_address: %s\n",
                             result ? ("refused " + std::to_string(result->value)).c_str() : result.error().display().c_str());
            }
        }
        agent.end_sessions();
        {
            const auto start = Clock::now();
            auto outcome = rt.block_on(client::connect_session(request, {}, quic_only));
            if (auto* opened = std::get_if<client::connect_outcome::Opened>(&outcome)) {
                procedure.push_back(ms_since(start));
                rt.block_on(close(opened->session));
            } else {
                ++failed;
                if (auto* f = std::get_if<client::connect_outcome::Failed>(&outcome))
                    std::fprintf(stderr, "connect_session: %s\n", f->text.c_str());
            }
        }
        agent.end_sessions();
    }
    std::filesystem::remove_all(folder);
    if (alone.empty() || procedure.empty()) return std::fprintf(stderr, "no session opened\n"), 1;
    std::printf("connect_address alone: median %.2f ms, p90 %.2f ms (%zu runs)\n", at(alone, 0.5), at(alone, 0.9),
                alone.size());
    std::printf("connect_session:       median %.2f ms, p90 %.2f ms (%zu runs)\n", at(procedure, 0.5),
                at(procedure, 0.9), procedure.size());
    std::printf("the procedure adds %.2f ms at the median; %d runs did not open\n",
                at(procedure, 0.5) - at(alone, 0.5), failed);
    return failed == 0 ? 0 : 1;
}
