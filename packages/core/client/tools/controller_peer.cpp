// The product's controller in a process of its own, for tests and
// benchmarks of a whole host: the session task connects to one address with
// a password, shows the host's screen in its Screen and sends input,
// reporting in lines on standard output:
//   opened transport=<Quic|Tcp> permissions=<n> name=<host name>
//                                                 the session opened
//   refused code=<n>                              the host said no
//   failed <text>                                 no session came about
//   frame ms=<from the start> size=<w>x<h>        the first decoded frame
//   ended code=<n> peer=<0|1>                     the session ended (peer=1:
//                                                 the host ended it)
// Lines on standard input:
//   move <x> <y>    a pointer move to that pixel of the shown frame
//   key <scan>      a press and a release of a set-1 scan code
//   end             ends the session from this side
//   pause           stops this process (SIGSTOP): nothing is read any more
// Each input line is answered "sent" once queued for the session, or "not
// sent". The end of the input leaves the session open until the host ends it.
//
// usage: controller_peer <folder> <address> <password> [quic|tcp|both]

#include <bv/client/session/task.hpp>
#include <bv/runtime/runtime.hpp>

#include "peer_lines.hpp"
#include "peer_video.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace bv;
using bv::client::peer::say;
using Clock = std::chrono::steady_clock;

// Set by the input thread, which is never joined: the process may end while
// it waits for a line.
std::atomic<bool> end_asked{false}, input_over{false};

// The line for an event that the tests read; nothing for the others.
// True in `last` for the final event of the session.
std::optional<std::string> line_of(const client::SessionEvent& event, bool& last) {
    namespace ev = client::session_event;
    if (const auto* open = std::get_if<ev::Open>(&event)) {
        return std::string("opened transport=") + (open->transport == lan::Transport::Tcp ? "Tcp" : "Quic") +
               " permissions=" + std::to_string(open->permissions) + " name=" + open->computer;
    }
    if (const auto* failed = std::get_if<ev::Failed>(&event)) {
        last = true;
        if (failed->code != 0) return "refused code=" + std::to_string(failed->code);
        return "failed " + failed->text;
    }
    if (std::holds_alternative<ev::IdentityChanged>(event)) {
        last = true;
        return "failed " + client::event_json(event);
    }
    if (const auto* ended = std::get_if<ev::Ended>(&event)) {
        last = true;
        return "ended code=" + std::to_string(ended->reason) + " peer=" + (ended->by == ev::EndedBy::Them ? "1" : "0");
    }
    return std::nullopt;
}

// What one input line asks to send; nothing for other lines.
std::optional<client::InputBatch> batch_of(const std::string& line) {
    unsigned x = 0, y = 0, scan = 0;
    if (std::sscanf(line.c_str(), "move %u %u", &x, &y) == 2)
        return client::InputBatch{net::InputRecord::move(std::uint16_t(x), std::uint16_t(y))};
    if (std::sscanf(line.c_str(), "key %u", &scan) == 1)
        return client::InputBatch{net::InputRecord::key(std::uint16_t(scan), true),
                                  net::InputRecord::key(std::uint16_t(scan), false)};
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <folder> <address> <password> [quic|tcp|both]\n", argv[0]);
        return 2;
    }
    const std::string way = argc > 4 ? argv[4] : "both";
    client::SessionRequest request;
    request.target = argv[2];
    request.password = base::SecretBytes(base::as_bytes(argv[3]));
    request.dir = argv[1];
    request.name = "test controller";
    client::ConnectOptions options;
    options.use_quic = way != "tcp";
    options.use_tcp = way != "quic";

    client::peer::FirstFrame first;
    first.connect_called = Clock::now();
    auto entry = client::start_session(std::move(request), runtime::shared_runtime(), std::move(options));
    first.screen = entry.screen.get();
    entry.screen->set_callback(client::peer::on_frame, &first);

    // Input lines are read on a thread of their own; the end and the end of
    // the input reach the event loop below through the flags.
    std::thread([input = entry.input] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (auto batch = batch_of(line)) {
                say(input->try_push(*batch) ? "sent" : "not sent");
            } else if (line == "pause") {
                std::raise(SIGSTOP);
            } else if (line == "end") {
                end_asked = true;
                break;
            }
        }
        input_over = true;
    }).detach();

    int status = 0;
    std::optional<Clock::time_point> open_until;  // the input ended; the host has this long to end it
    for (bool ending = false, told = false;;) {
        if (end_asked && !ending) entry.fire_end(), ending = true;
        if (input_over && !open_until) open_until = Clock::now() + std::chrono::seconds(60);
        if (open_until && !told && Clock::now() > *open_until) say("still open"), told = true;
        auto event = entry.events->try_pop();
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        bool last = false;
        if (auto line = line_of(*event, last)) say(*line);
        if (std::holds_alternative<client::session_event::Failed>(*event) ||
            std::holds_alternative<client::session_event::IdentityChanged>(*event))
            status = 1;
        if (last) break;
    }
    entry.screen->set_callback(nullptr, nullptr);
    return status;
}
