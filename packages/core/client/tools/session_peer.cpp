// The product's controller in a process of its own, for tests that need it
// inside a network namespace: the session task started from a session
// request document, every session event printed as a line
//   event <json>
// Standard input saying "end", or ending, fires the session's end signal;
// once the session's final event is out, "closed" is printed.
//
// usage: bv_client_session_peer <request json> [--transport quic|tcp]
//            [--grant-limit-ms N] [--link HOST:PORT --ca HEX --root HEX]
//            [--drop-after-ms N --then <request json>]
// With --drop-after-ms the first request's connect procedure is dropped
// after N ms, "dropped ms=<from the drop to its return>" is printed (after
// "finished before the drop" when it ended first), and the --then request
// runs as above on the same runtime.

#include <bv/client/session/task.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/runtime.hpp>
// (GCC 12 at -O1 pairs the time limit's coroutine frame with the wrong
// operator delete for this outcome type and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <bv/runtime/timeout.hpp>
#pragma GCC diagnostic pop

#include "peer_lines.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace bv;
using bv::client::peer::say;

// "ended", "failed" and "identity_changed" end a session's events.
bool final_event(const client::SessionEvent& event) {
    return std::holds_alternative<client::session_event::Ended>(event) ||
           std::holds_alternative<client::session_event::Failed>(event) ||
           std::holds_alternative<client::session_event::IdentityChanged>(event);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return std::fputs("usage: see the head of session_peer.cpp\n", stderr), 2;
    auto request = client::read_session_request(argv[1]);
    if (!request) return say("unreadable request"), 2;
    std::optional<client::SessionRequest> dropped;  // the first, with --then
    std::optional<std::chrono::milliseconds> drop_after;
    client::ConnectOptions options;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--drop-after-ms") {
            drop_after = std::chrono::milliseconds(std::stoi(value));
        } else if (arg == "--then") {
            auto then = client::read_session_request(value);
            if (!then) return say("unreadable request"), 2;
            std::swap(*request, *then);
            dropped = std::move(*then);
        } else if (arg == "--transport") {
            options.use_quic = value != "tcp";
            options.use_tcp = value != "quic";
        } else if (arg == "--grant-limit-ms") {
            options.grant_limit = std::chrono::milliseconds(std::stoi(value));
        } else if (arg == "--link") {
            auto server = reg::parse_server_address(value);
            if (!server) return say("not a server address"), 2;
            options.link_host = server->host;
            options.link_port = server->port;
        } else if (arg == "--ca") {
            options.link_authorities = [ca = base::from_hex(value).value_or(base::Bytes{})] {
                return crypto::CaStore{{ca}};
            };
        } else if (arg == "--root") {
            options.link_root_key = reg::parse_hex32(value).value_or(crypto::PublicKey{});
        } else {
            return std::fprintf(stderr, "unknown option %s\n", arg.c_str()), 2;
        }
    }
    if (dropped && drop_after) {
        auto& rt = runtime::shared_runtime();
        client::SessionEventSink events = [](client::SessionEvent event) { say("event " + client::event_json(event)); };
        auto started = std::chrono::steady_clock::now();
        auto first = rt.block_on(runtime::with_timeout(*drop_after, client::connect_session(*dropped, events, options)));
        if (first) say("finished before the drop");
        const auto late = std::chrono::steady_clock::now() - started - *drop_after;
        say("dropped ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()));
    }
    auto entry = client::start_session(std::move(*request), runtime::shared_runtime(), std::move(options));
    std::atomic<bool> end{false};
    std::thread([&end] {
        std::string line;
        while (std::getline(std::cin, line) && line != "end") {
        }
        end = true;
    }).detach();
    bool opened = false;
    for (bool ending = false;;) {
        if (end && !ending) entry.fire_end(), ending = true;
        auto event = entry.events->try_pop();
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        say("event " + client::event_json(*event));
        opened = opened || std::holds_alternative<client::session_event::Open>(*event);
        if (final_event(*event)) break;
    }
    if (!opened) return 1;
    say("closed");
    return 0;
}
