// A controller in a process of its own, for tests and benchmarks of a whole
// host: it connects to one address with a password, shows the host's screen
// in a Screen and sends input, reporting in lines on standard output:
//   opened transport=<Quic|Tcp> permissions=<n> features=<a,b> name=<host name>
//                                                 the session opened
//   refused code=<n>                              the host said no
//   failed <text>                                 no session came about
//   frame ms=<from the connect call> size=<w>x<h> the first decoded frame
//   ended code=<n> peer=<0|1>                     the session ended
// Lines on standard input:
//   move <x> <y>    a pointer move to that pixel of the shown frame
//   key <scan>      a press and a release of a set-1 scan code
//   end             ends the session from this side
//   pause           stops this process (SIGSTOP): nothing is read any more
// The end of the input leaves the session open until the host ends it.
//
// usage: controller_peer <folder> <address> <password> [quic|tcp|both]

#include <bv/client/identity_file.hpp>
#include <bv/client/session/video.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/lan/address.hpp>
#include <bv/lan/controller_connect.hpp>
#include <bv/lan/direct_flow.hpp>
#include <bv/media/screen.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <csignal>
#include "peer_lines.hpp"
#include "peer_video.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using bv::client::peer::FirstFrame;
using bv::client::peer::on_frame;
using bv::client::peer::say;
using bv::client::peer::watch_video;

namespace asio = boost::asio;
using namespace bv;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

awaitable<void> follow(session::DirectSession& session, std::promise<void>& ended) {
    for (;;) {
        auto step = co_await session::pump_step(session);
        if (auto* end = std::get_if<session::SessionEnded>(&step)) {
            say("ended code=" + std::to_string(end->code) + " peer=" + (end->peer_end ? "1" : "0"));
            ended.set_value();
            co_return;
        }
    }
}

awaitable<bool> send_records(std::optional<lan::FlowSender>& input, session::DirectSession& session,
                             std::vector<net::InputRecord> records) {
    if (!input) {
        auto opened = co_await lan::open_input_stream(session);
        if (!opened) co_return false;
        input.emplace(std::move(*opened));
    }
    auto sent = co_await lan::send_input_batches(*input, records);
    co_return sent.has_value();
}

awaitable<void> send_end(session::DirectSession& session) {
    (void)co_await lan::send_end(session, 1);
    co_await lan::close_direct_session(session);
    co_return;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <folder> <address> <password> [quic|tcp|both]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const auto address = lan::parse_socket_address(argv[2]);
    if (!address) {
        say(std::string("failed not an address: ") + argv[2]);
        return 2;
    }
    const std::string way = argc > 4 ? argv[4] : "both";
    auto identity = client::load_identity(folder);
    if (!identity) {
        say("failed " + identity.error());
        return 2;
    }

    lan::DirectRequest request;
    request.settings.controller_name = "test controller";
    request.settings.app_version = "1";
    request.settings.capabilities = {"video-h264/1", "input/1", "cursor-shape/1", "cursor-position/1"};
    request.settings.requested_permissions = 0x1FF;
    request.target_address = argv[2];
    request.password = base::SecretBytes(base::as_bytes(argv[3]));
    request.pins = std::make_shared<const crypto::PinStore>(crypto::PinStore{folder / "pins.txt"});
    request.identity = std::make_shared<const crypto::TlsIdentity>(std::move(*identity));

    auto& rt = runtime::shared_runtime();
    auto screen = media::Screen::create();
    FirstFrame first;
    first.screen = screen.get();
    screen->set_callback(on_frame, &first);

    first.connect_called = Clock::now();
    auto result = rt.block_on(lan::connect_address(request, *address, way != "tcp", way != "quic"));
    if (!result) {
        say("failed " + result.error().display());
        screen->set_callback(nullptr, nullptr);
        return 1;
    }
    if (!result->opened()) {
        say("refused code=" + std::to_string(result->value));
        screen->set_callback(nullptr, nullptr);
        return 1;
    }
    auto& session = *result->session;
    std::string features;
    for (const auto& feature : result->peer.capabilities) features += (features.empty() ? "" : ",") + feature;
    say(std::string("opened transport=") + (lan::transport_of(session) == lan::Transport::Tcp ? "Tcp" : "Quic") +
        " permissions=" +
        std::to_string(result->value) + " features=" + features + " name=" + result->peer.name);

    runtime::TaskGroup tasks(rt.executor());
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    rt.block_on(watch_video(session, screen, rt, tasks));
    auto following = asio::co_spawn(rt.make_strand(), follow(session, ended), asio::use_future);

    std::optional<lan::FlowSender> input;
    std::string line;
    while (ended_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && std::getline(std::cin, line)) {
        unsigned x = 0, y = 0, scan = 0;
        if (std::sscanf(line.c_str(), "move %u %u", &x, &y) == 2) {
            std::vector<net::InputRecord> records{net::InputRecord::move(std::uint16_t(x), std::uint16_t(y))};
            say(rt.block_on(send_records(input, session, std::move(records))) ? "sent" : "not sent");
        } else if (std::sscanf(line.c_str(), "key %u", &scan) == 1) {
            std::vector<net::InputRecord> records{net::InputRecord::key(std::uint16_t(scan), true),
                                                  net::InputRecord::key(std::uint16_t(scan), false)};
            say(rt.block_on(send_records(input, session, std::move(records))) ? "sent" : "not sent");
        } else if (line == "pause") {
            std::raise(SIGSTOP);
        } else if (line == "end") {
            rt.block_on(send_end(session));
            break;
        }
    }
    // The session lasts until the host or the connection ends it.
    if (ended_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) say("still open");
    following.wait();
    input.reset();
    tasks.abort();
    rt.block_on(tasks.wait_empty());
    screen->set_callback(nullptr, nullptr);
    return 0;
}
