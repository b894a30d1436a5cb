// One side of a connection through the link service, run behind a NAT.
//
// The host is a whole host from its HostConfig: it registers with the
// server, holds its line and answers the offers relayed on it until its
// standard input ends:
//   bv_client_link_peer --role host --server HOST:PORT --ca HEX --root HEX
//                       --folder DIR [--stun HOST:PORT]...
// Standard output: "identity <hex>", "partner <id>" ("partner none" while the
// host has no partner id), then "event <json>" for
// every host event. Its log is DIR/host.log. The person at the host allows
// every controller, which is served the screen of the X server --display
// names.
//
// The controller connects through the server to a partner id, races QUIC
// over the route's addresses (or from the birthday probing's endpoint), and
// opens a session with the host's password:
//   bv_client_link_peer --role controller --server HOST:PORT --ca HEX
//                       --root HEX --folder DIR --partner ID [--stun HOST:PORT]...
//                       [--token TOKEN]
// With an account token it presents the server's grant instead of proving
// the password.
// Standard output: "log <text>" for what the connection logs, then one of
//   outcome opened key <hex> ms <from the connect call to the open session>
//   outcome failed <text>
// and after an opened one "frame ms=<from the connect call> size=<w>x<h>"
// once the first frame is decoded, or "no frame".
//
// Both roles also say "trace <steady clock ns> <h|c> <mark>" for each step
// on the way to the direct path; the lab's namespaces share the machine's
// steady clock, so a benchmark can lay both sides' marks on one line.

#include <bv/client/host/host.hpp>
#include <bv/client/identity_file.hpp>
#include <bv/client/host/prompts.hpp>
#include <bv/client/link/link.hpp>
#include <bv/client/link/registration.hpp>
#include <bv/client/session/connect.hpp>
#include <bv/client/session/task.hpp>
#include <bv/lan/controller_connect.hpp>
#include <bv/lan/direct_flow.hpp>
#include <bv/register/api.hpp>
#include <bv/register/http.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/runtime.hpp>

#include "support/agent_host.hpp"

#include <nlohmann/json.hpp>
#include "support/controller_agent.hpp"

#include "peer_video.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using client::peer::say;

struct Options {
    std::string role, server, ca, root, folder, display, token;
    std::uint32_t partner = 0;
    std::vector<std::string> stun;
};

std::optional<Options> read_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--role") o.role = value;
        else if (arg == "--server") o.server = value;
        else if (arg == "--ca") o.ca = value;
        else if (arg == "--root") o.root = value;
        else if (arg == "--folder") o.folder = value;
        else if (arg == "--display") o.display = value;
        else if (arg == "--token") o.token = value;
        else if (arg == "--partner") o.partner = reg::parse_partner_id(value).value_or(0);
        else if (arg == "--stun") o.stun.push_back(value);
        else return std::nullopt;
    }
    if (o.server.empty() || o.ca.empty() || o.root.empty() || o.folder.empty()) return std::nullopt;
    return o;
}

// The password of the lab's host, which its controllers give.
constexpr std::string_view lab_password = "lab password";

// Marks of one side on the steady clock.
lan::Timeline trace_line(char side) {
    return [side](const std::string& mark) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        say("trace " + std::to_string(ns) + " " + side + " " + mark);
    };
}

std::string key_hex(const crypto::PublicKey& key) { return base::to_hex(base::ByteView(key.data(), key.size())); }

int run_host(const Options& o) {
    const auto address = reg::parse_server_address(o.server);
    if (!address) return say("failed bad --server"), 2;
    client::HostConfig config;
    config.dir = o.folder;
    config.server = o.server;
    config.name = "lab host";
    config.password = std::string(lab_password);
    client::HostOptions options;
    options.x_display = o.display;
    options.link = client::LinkService{address->host, address->port, *reg::parse_hex32(o.root),
                                       crypto::CaStore{{*base::from_hex(o.ca)}}, o.stun, trace_line('h')};
    auto run = client::start_host(std::move(config), std::move(options));

    // Events until the driver closes the input; the person at the host
    // allows every controller.
    std::atomic<bool> ended{false};
    std::thread input([&ended] {
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
        ended = true;
    });
    while (!ended) {
        while (auto event = run.events->try_pop()) {
            const auto text = client::host_event_json(*event);
            const auto json = nlohmann::json::parse(text);
            if (json.value("event", "") == "ready") {
                if (auto identity = client::load_identity(o.folder))
                    say("identity " + key_hex(identity->identity.public_key()));
                // Shown in groups of three; the controller takes the digits.
                // None yet when the first registration failed.
                const auto id = json.find("partner_id");
                std::string partner = id != json.end() && id->is_string() ? id->get<std::string>() : "none";
                std::erase(partner, ' ');
                say("partner " + partner);
            }
            say("event " + text);
            if (json.value("event", "") == "prompt")
                client::answer_prompt(*run.shared, json.value("id", 0u), true);
        }
        std::this_thread::sleep_for(5ms);
    }
    input.join();
    client::send_host_command(run, client::HostStop{});
    run.finished.wait_for(30s);
    return 0;
}

asio::awaitable<void> end_here(session::DirectSession& session) {
    (void)co_await lan::send_end(session, client::end_reason_you);
    co_await lan::close_direct_session(session);
}

int run_controller(const Options& o) {
    auto& rt = runtime::shared_runtime();
    auto server = reg::parse_server_address(o.server);
    if (!server) return say("outcome failed not a server address: " + o.server), 1;
    client::ConnectOptions options;
    options.link_host = server->host;
    options.link_port = server->port;
    options.link_authorities = [ca = *base::from_hex(o.ca)] { return crypto::CaStore{{ca}}; };
    options.link_root_key = *reg::parse_hex32(o.root);
    options.link.stun_servers = o.stun;
    options.link.timeline = trace_line('c');
    options.race.timeline = options.link.timeline;

    client::SessionRequest request;
    request.target = std::to_string(o.partner);
    request.server = o.server;
    request.dir = o.folder;
    // With an account token only the grant can open it.
    request.password = base::SecretBytes(base::as_bytes(o.token.empty() ? lab_password : "not the password"));
    if (!o.token.empty()) request.token = base::SecretBytes(base::as_bytes(std::string_view(o.token)));
    client::SessionEventSink events = [](client::SessionEvent event) {
        if (auto* status = std::get_if<client::session_event::Status>(&event)) say("log " + status->text);
        if (auto* failed = std::get_if<client::session_event::Failed>(&event))
            say("outcome failed " + failed->text);
        if (std::holds_alternative<client::session_event::IdentityChanged>(event))
            say("outcome failed " + client::event_json(event));
    };
    const auto called = Clock::now();
    options.link.timeline("connect");
    auto result = rt.block_on(client::connect_session(request, events, options));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called).count();
    if (auto* failed = std::get_if<client::connect_outcome::Failed>(&result))
        return say("outcome failed " + failed->text), 1;
    auto* opened = std::get_if<client::connect_outcome::Opened>(&result);
    if (!opened) return 1;
    say("outcome opened key " + key_hex(opened->agent_key) + " ms " + std::to_string(ms));

    auto screen = media::Screen::create();
    client::peer::FirstFrame first;
    first.connect_called = called;
    first.screen = screen.get();
    screen->set_callback(client::peer::on_frame, &first);
    runtime::TaskGroup tasks(rt.executor());
    rt.block_on(client::peer::watch_video(opened->session, screen, rt, tasks, false));
    const auto until = Clock::now() + 20s;
    while (!first.seen && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!first.seen) say("no frame");
    tasks.abort();
    rt.block_on(tasks.wait_empty());
    // Ended as the session task ends it, with End and the orderly close: a
    // close dropped as the process left kept the host busy for the next
    // controller until its idle time-out.
    rt.block_on(end_here(opened->session));
    result = client::connect_outcome::Finished{};
    screen->set_callback(nullptr, nullptr);
    return first.seen ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = read_options(argc, argv);
    if (!options) return std::fputs("usage: see the head of link_peer.cpp\n", stderr), 2;
    if (options->role == "host") return run_host(*options);
    if (options->role == "controller") return run_controller(*options);
    return std::fputs("--role host|controller\n", stderr), 2;
}
