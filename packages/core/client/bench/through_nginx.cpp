// The server client through nginx as a TLS-terminating reverse proxy (its
// own certificate, its TLS 1.3 session tickets on) in front of the test
// registration server (which sends tickets of its own to nginx), all on
// loopback, as an organisation runs it:
//   1. `requests` get_info requests in a row on one connection, pinned to
//      nginx's certificate: how many came back, the median, p99 and longest
//      time, and how many took over 1 s;
//   2. a whole host registered through nginx, pinned to nginx's
//      certificate, for `minutes` with a heartbeat of `heartbeat` seconds
//      (the host waits 10 s at least): the heartbeats nginx answered with
//      200, the host's status and error events, and the "timed out" lines of
//      its host.log.
//
//   bench_client_through_nginx [minutes [requests [heartbeat]]]   (10 1000 10)

#include <bv/base/bytes.hpp>
#include <bv/client/host/host.hpp>
#include <bv/register/http.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/runtime.hpp>

#include "support/foreign_servers.hpp"
#include "support/test_server_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace bv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

std::optional<crypto::Digest> digest_of(const std::string& hex) {
    auto bytes = base::from_hex(hex);
    if (!bytes || bytes->size() != crypto::Digest{}.size()) return std::nullopt;
    crypto::Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

// Lines of `text` that hold `word`.
std::vector<std::string> lines_with(const std::string& text, const std::string& word) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(word) != std::string::npos) found.push_back(line);
    return found;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int requests_through(const reg::testing::NginxProxy& nginx, int requests) {
    auto connection = reg::server_connection(nginx.address(), digest_of(nginx.pin()));
    if (!connection) return std::fprintf(stderr, "%s\n", connection.error().display().c_str()), 1;
    auto& rt = runtime::shared_runtime();
    std::vector<double> ms;
    int lost = 0, over = 0;
    std::string first_failure;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        auto info = rt.block_on(reg::get_info(*connection));
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!info) {
            if (lost++ == 0) first_failure = info.error().display();
            continue;
        }
        ms.push_back(took);
        if (took > 1000) ++over;
    }
    std::printf("get_info through nginx: %zu of %d came back", ms.size(), requests);
    if (!ms.empty())
        std::printf(", median %.2f ms, p99 %.2f ms, max %.2f ms, %d over 1 s", at(ms, 0.5), at(ms, 0.99),
                    *std::max_element(ms.begin(), ms.end()), over);
    std::printf("\n");
    if (lost) std::printf("  %d lost, the first: %s\n", lost, first_failure.c_str());
    std::fflush(stdout);
    return lost == 0 && over == 0 ? 0 : 1;
}

int host_through(const reg::testing::NginxProxy& nginx, int minutes) {
    const auto dir = std::filesystem::temp_directory_path() / ("bench-nginx-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    client::HostConfig config;
    config.dir = dir.string();
    config.server = nginx.address();
    config.server_pin = nginx.pin();
    config.port = 0;
    config.bind = "127.0.0.1";
    auto run = client::start_host(std::move(config));

    const auto hellos = [&] {
        int n = 0;
        for (const auto& line : lines_with(nginx.access_log(), "/api/agent/hello "))
            if (line.starts_with("POST /api/agent/hello 200 ")) ++n;
        return n;
    };
    bool ready = false;
    int events_said = 0;
    const auto drain = [&] {
        while (auto event = run.events->try_pop()) {
            if (auto* r = std::get_if<client::event::Ready>(&*event)) ready = ready || r->partner_id.has_value();
            if (std::holds_alternative<client::event::Status>(*event) ||
                std::holds_alternative<client::event::Error>(*event)) {
                ++events_said;
                std::printf("  host: %s\n", client::host_event_json(*event).c_str());
            }
        }
    };
    const auto start = Clock::now();
    while (!ready && Clock::now() - start < 30s) {
        drain();
        std::this_thread::sleep_for(50ms);
    }
    int code = 0;
    if (!ready) {
        std::printf("the host did not register through nginx in 30 s\n");
        code = 1;
    } else {
        const int at_ready = hellos();
        const auto end = Clock::now() + std::chrono::minutes(minutes);
        while (Clock::now() < end) {
            drain();
            std::this_thread::sleep_for(200ms);
        }
        drain();
        const int heartbeats = hellos() - at_ready;
        std::printf("host through nginx for %d min: %d heartbeats answered (after %d hello at registration), "
                    "%d status or error events\n",
                    minutes, heartbeats, at_ready, events_said);
        if (events_said) code = 1;
    }
    client::send_host_command(run, client::HostStop{});
    if (run.finished.wait_for(60s) != std::future_status::ready) {
        std::printf("the host did not stop in 60 s\n");
        std::_Exit(1);
    }
    drain();
    const auto log = read_text(dir / "host.log");
    const auto timed_out = lines_with(log, "timed out");
    std::printf("host.log: %zu lines, %zu with \"timed out\"\n", lines_with(log, "").size(), timed_out.size());
    for (const auto& line : timed_out) std::printf("  %s\n", line.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return timed_out.empty() ? code : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string heartbeat = argc > 3 ? argv[3] : "10";
    reg::testing::TestServer upstream({"--tickets", "2", "--keep-alive", "--heartbeat", heartbeat});
    reg::testing::NginxProxy nginx(upstream.port);
    const int first = requests_through(nginx, requests);
    const int second = host_through(nginx, minutes);
    const auto errors = nginx.error_log();
    if (!errors.empty()) std::printf("nginx's error log:\n%s", errors.c_str());
    return first || second;
}
