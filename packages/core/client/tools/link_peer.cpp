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

#include <bv/client/host/host.hpp>
#include <bv/client/identity_file.hpp>
#include <bv/client/host/prompts.hpp>
#include <bv/client/link/link.hpp>
#include <bv/client/link/registration.hpp>
#include <bv/lan/controller_connect.hpp>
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
                                       crypto::CaStore{{*base::from_hex(o.ca)}}, o.stun};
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

int run_controller(const Options& o) {
    auto& rt = runtime::shared_runtime();
    auto connection = reg::link_connection(o.server, crypto::CaStore{{*base::from_hex(o.ca)}});
    if (!connection) return say("outcome failed " + connection.error().display()), 1;
    auto identity = crypto::generate_identity();
    client::LinkOptions options;
    options.stun_servers = o.stun;
    const auto called = Clock::now();
    auto route = lan::agent_testing::block(client::connect_via_link([](const std::string& text) { say("log " + text); },
                                                      *connection, *identity, *reg::parse_hex32(o.root), o.partner,
                                                      options));
    if (!route) return say("outcome failed " + route.error()), 1;

    auto request = lan::testing::controller_request(o.folder, "");
    request.password = base::SecretBytes(base::as_bytes(lab_password));
    request.settings.target_partner_id = o.partner;
    request.settings.capabilities = {"video-h264/1", "input/1", "cursor-shape/1", "cursor-position/1"};
    const auto& b = route->binding;
    request.binding = session::ServerBindingSummary{b.identity_key, b.expires_at, b.partner_id, b.device_kind};
    if (!o.token.empty()) {
        request.password = base::SecretBytes(base::as_bytes(std::string_view("not the password")));
        request.grant_source = [server = *connection, token = o.token](
                                   const crypto::PublicKey& key, const crypto::BindingValue& value,
                                   std::uint32_t target) -> asio::awaitable<std::optional<crypto::Signed>> {
            reg::GrantRequest asked{base::to_hex(key), target, base::to_hex(value), 1};
            auto grant = co_await reg::post_grant(server, token, asked);
            if (!grant) co_return std::nullopt;
            co_return reg::decode_signed_hex(grant->grant);
        };
    }
    // Birthday probing: the hard side here connects from the winning probe
    // socket; otherwise the port that answered is one more candidate.
    auto endpoint = route->endpoint;
    auto addresses = route->addresses;
    std::optional<lan::LateCandidate> late;
    if (route->birthday) {
        auto [sender, receiver] = runtime::OneShot<lan::SocketAddress>::make(rt.executor());
        late.emplace(std::move(receiver));
        auto won = lan::agent_testing::block(route->birthday->receive());
        if (won && won->endpoint.local_address().port() != route->socket->local_port()) {
            endpoint = won->endpoint;
            addresses = {won->address};
            late.reset();
        } else if (won) {
            sender.send(won->address);
        }
    }
    auto opened = rt.block_on(lan::connect_candidates(request, endpoint, addresses, std::move(late)));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called).count();
    if (!opened)
        return say("outcome failed No direct path to this computer: its network and this one cannot be joined "
                   "without a relay, which Belvantor does not have yet. (" +
                   opened.error().display() + ")"),
               1;
    if (opened->kind != lan::DirectOutcome::Kind::Opened)
        return say("outcome failed refused code " + std::to_string(opened->value)), 1;
    if (!opened->agent_key || *opened->agent_key != b.identity_key)
        return say("outcome failed the computer presented another key than its binding"), 1;
    say("outcome opened key " + key_hex(*opened->agent_key) + " ms " + std::to_string(ms));

    auto screen = media::Screen::create();
    client::peer::FirstFrame first;
    first.connect_called = called;
    first.screen = screen.get();
    screen->set_callback(client::peer::on_frame, &first);
    runtime::TaskGroup tasks(rt.executor());
    rt.block_on(client::peer::watch_video(*opened->session, screen, rt, tasks));
    const auto until = Clock::now() + 20s;
    while (!first.seen && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!first.seen) say("no frame");
    opened->session.reset();
    tasks.abort();
    rt.block_on(tasks.wait_empty());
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
