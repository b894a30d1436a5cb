// The exported interface's costs.
//
// 1. Time to "open": bv_session_start to an agent of the tests on loopback
//    over QUIC, polled every millisecond until "open", against the internal
//    path (connect_session awaited) in alternated runs; both include the
//    same login with its key stretching, so the difference is the exports'.
// 2. Export latency under load: four sessions stream a moving Xvfb picture
//    from four hosts (one started through bv_host_start); meanwhile every
//    export but bv_host_start is called in a loop and its p99 is printed.
//
//   bench_client_exports [runs, default 20]

#include <bv/client/ffi/belvantor_client.h>
#include <bv/client/host/host.hpp>
#include <bv/client/host/prompts.hpp>
#include <bv/client/session/connect.hpp>
#include <bv/runtime/runtime.hpp>

#include "support/controller_agent.hpp"
#include "support/x_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bv;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

// The next event of `kind`, polled every millisecond; false after 60 s.
bool poll_until(std::uint64_t session, const std::string& kind) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (char* text = bv_session_poll(session)) {
            const auto event = json::parse(text);
            bv_string_free(text);
            if (event["event"] == kind) return true;
            if (event["event"] == "failed" || event["event"] == "ended") return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return false;
}

void time_to_open(int runs) {
    auto& rt = runtime::shared_runtime();
    lan::testing::AgentOptions options;
    options.tcp = false;
    lan::testing::TestAgent agent(rt, options);
    lan::testing::TempFolder folder("bv-bench-exports");
    const json request{{"target", agent.address_text()}, {"password", lan::testing::agent_password},
                       {"dir", folder.path().string()}};
    const auto request_text = request.dump();
    const auto internal_request = client::read_session_request(request_text);
    std::vector<double> exported, internal;
    for (int run = 0; run < runs; ++run) {
        {
            const auto start = Clock::now();
            const auto id = bv_session_start(request_text.c_str());
            const bool opened = poll_until(id, "open");
            exported.push_back(ms_since(start));
            bv_session_end(id);
            (void)poll_until(id, "ended");
            bv_session_free(id);
            if (!opened) return (void)std::puts("a session through the exports did not open");
        }
        agent.end_sessions();
        {
            client::ConnectOptions connect;
            connect.use_tcp = false;
            const auto start = Clock::now();
            auto outcome = rt.block_on(client::connect_session(*internal_request, {}, connect));
            internal.push_back(ms_since(start));
            if (!std::holds_alternative<client::connect_outcome::Opened>(outcome))
                return (void)std::puts("an internal connect did not open");
        }
        agent.end_sessions();
    }
    std::printf("to open over QUIC, %d alternated runs: exports median %.2f ms, internal median %.2f ms, "
                "difference %.2f ms (p90 %.2f vs %.2f)\n",
                runs, quantile(exported, 0.5), quantile(internal, 0.5),
                quantile(exported, 0.5) - quantile(internal, 0.5), quantile(exported, 0.9), quantile(internal, 0.9));
}

void latency_under_video() {
    media::testing::XServer x;
    media::testing::Painter painter(x.display());
    lan::testing::TempFolder folder("bv-bench-exports-hosts");
    const std::uint16_t ports[] = {47900, 47910, 47920, 47930};
    auto config = [&](int i) {
        return json{{"dir", (folder.path() / ("host" + std::to_string(i))).string()}, {"server", ""},
                    {"server_pin", nullptr}, {"name", "Desk"}, {"allow", true}, {"password", "secret12"},
                    {"token", nullptr}, {"port", ports[i]}, {"bind", "127.0.0.1"}};
    };
    ::setenv("DISPLAY", x.display().c_str(), 1);
    const auto host = bv_host_start(config(0).dump().c_str());
    std::vector<client::HostRun> others;
    for (int i = 1; i < 4; ++i) {
        auto read = client::read_host_config(config(i).dump());
        client::HostOptions options;
        options.x_display = x.display();
        others.push_back(client::start_host(std::move(*read), std::move(options)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every host listening
    std::vector<std::uint64_t> sessions;
    for (int i = 0; i < 4; ++i) {
        const json request{{"target", "127.0.0.1:" + std::to_string(ports[i])}, {"password", "secret12"},
                           {"dir", (folder.path() / "controller").string()}};
        sessions.push_back(bv_session_start(request.dump().c_str()));
    }
    // Every prompt is answered yes while the sessions come up.
    std::atomic<bool> answering{true};
    std::thread answer([&] {
        while (answering) {
            if (char* text = bv_host_poll(host)) {
                const auto event = json::parse(text);
                bv_string_free(text);
                if (event["event"] == "prompt") bv_host_answer(host, event["id"].get<std::uint32_t>(), 1);
            }
            for (auto& run : others)
                while (auto event = run.events->try_pop())
                    if (auto* prompt = std::get_if<client::event::Prompt>(&*event))
                        client::answer_prompt(*run.shared, prompt->id, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    bool all_video = true;
    for (auto id : sessions) all_video = poll_until(id, "video") && all_video;
    answering = false;
    answer.join();
    if (!all_video) return (void)std::puts("a session showed no video");

    std::atomic<bool> painting{true};
    std::thread paint([&] {
        for (int k = 0; painting; ++k) {
            painter.step(k % 60);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    std::map<std::string, std::vector<double>> took;
    auto timed = [&](const char* name, auto&& call) {
        const auto start = Clock::now();
        call();
        took[name].push_back(ms_since(start));
    };
    std::vector<std::uint8_t> buffer(std::size_t(1920) * 1080 * 4);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        for (auto id : sessions) {
            timed("bv_session_poll", [&] {
                if (char* t = bv_session_poll(id)) bv_string_free(t);
            });
            timed("bv_session_input", [&] { (void)bv_session_input(id, R"([{"t":"move","x":5,"y":5}])"); });
            BvScreen* screen = nullptr;
            timed("bv_session_screen", [&] { screen = bv_session_screen(id); });
            timed("bv_screen_copy", [&] { (void)bv_screen_copy(screen, buffer.data(), buffer.size(), nullptr, nullptr); });
            timed("bv_screen_notify", [&] { bv_screen_notify(screen, nullptr, nullptr); });
            timed("bv_screen_release", [&] { bv_screen_release(screen); });
        }
        timed("bv_host_poll", [&] {
            if (char* t = bv_host_poll(host)) bv_string_free(t);
        });
        timed("bv_host_set", [&] { bv_host_set(host, R"({"allow":true})"); });
        timed("bv_host_answer", [&] { bv_host_answer(host, 12345, 0); });
        timed("bv_version", [&] { bv_string_free(bv_version()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    painting = false;
    paint.join();
    for (auto id : sessions) timed("bv_session_end", [&] { bv_session_end(id); });
    for (auto id : sessions) timed("bv_session_free", [&] { bv_session_free(id); });
    timed("bv_host_end_session", [&] { bv_host_end_session(host); });
    timed("bv_host_stop", [&] { bv_host_stop(host); });
    std::puts("while four sessions stream video (p99 / max, ms):");
    for (const auto& [name, times] : took)
        std::printf("  %-20s %8.3f %8.3f  (%zu calls)\n", name.c_str(), quantile(times, 0.99),
                    quantile(times, 1.0), times.size());
    for (auto& run : others) (void)client::send_host_command(run, client::HostStop{});
    for (auto& run : others) run.finished.wait_for(std::chrono::seconds(5));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    time_to_open(runs);
    latency_under_video();
    return 0;
}
