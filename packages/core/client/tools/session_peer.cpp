// The product's controller in a process of its own, for tests that need it
// inside a network namespace: it reaches a computer from a session request
// document through connect_session and prints every session event as a line
//   event <json>
// with the session task's "failed" (code 0) for a failure handed back. An
// opened session lasts until standard input ends or says "end", then it is
// closed and "closed" is printed.
//
// usage: bv_client_session_peer <request json> [--transport quic|tcp]
//            [--grant-limit-ms N] [--link HOST:PORT --ca HEX --root HEX]
//            [--drop-after-ms N --then <request json>]
// With --drop-after-ms the first request's procedure is dropped after N ms,
// "dropped ms=<from the drop to its return>" is printed, and the --then
// request runs as above on the same runtime.

#include <bv/client/session/connect.hpp>
#include <bv/lan/direct_flow.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/runtime.hpp>
// (GCC 12 at -O1 pairs the time limit's coroutine frame with the wrong
// operator delete for this outcome type and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <bv/runtime/timeout.hpp>
#pragma GCC diagnostic pop

#include "peer_lines.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

using namespace bv;
using bv::client::peer::say;

boost::asio::awaitable<void> close_session(session::DirectSession& session) {
    (void)co_await lan::send_end(session, 1);
    co_await lan::close_direct_session(session);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return std::fputs("usage: see the head of session_peer.cpp\n", stderr), 2;
    auto request = client::read_session_request(argv[1]);
    if (!request) return say("unreadable request"), 2;
    std::optional<client::SessionRequest> dropped;  // the first, with --then
    client::ConnectOptions options;
    std::optional<std::chrono::milliseconds> drop_after;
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
    client::SessionEventSink events = [](client::SessionEvent event) { say("event " + client::event_json(event)); };
    auto& rt = runtime::shared_runtime();
    if (dropped && drop_after) {
        auto started = std::chrono::steady_clock::now();
        auto first = rt.block_on(runtime::with_timeout(*drop_after, client::connect_session(*dropped, events, options)));
        if (first) say("finished before the drop");
        const auto late = std::chrono::steady_clock::now() - started - *drop_after;
        say("dropped ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()));
    }
    auto outcome = rt.block_on(client::connect_session(*request, events, options));
    if (auto* failed = std::get_if<client::connect_outcome::Failed>(&outcome)) {
        events(client::session_event::Failed{0, failed->text});
        return 1;
    }
    auto* opened = std::get_if<client::connect_outcome::Opened>(&outcome);
    if (!opened) return 1;
    std::string line;
    while (std::getline(std::cin, line) && line != "end") {
    }
    rt.block_on(close_session(opened->session));
    say("closed");
    return 0;
}
