// The controller end of one TCP session in a process of its own, for the
// two-process session test. It connects to 127.0.0.1:<port>, runs TLS and
// the controller handshake with the password, and then acts by its mode:
//   transfer <input batches> <video bytes>: sends the input batches on
//     channel 1 while reading the video on channel 3; prints
//     "input <bytes> <sha256>" once sent, "video <bytes> <sha256>" once the
//     expected bytes arrived, and "ended <code> <End reason>" at the end.
//   ping-flood, control-flood, bad-flags, over-long, unknown-channel: opens
//     the session, writes the fault as raw frames, then waits for the
//     connection to end and prints "closed".
// Every line goes to stdout; a failure prints "failed <text>" and exits 1.

#include "support/controller_peer.hpp"
#include "support/sha256_stream.hpp"

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/net/input_format.hpp>
#include <bv/runtime/heap.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/controller_handshake.hpp>
#include <bv/session/session_pump.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>


#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace asio = boost::asio;
using namespace bv;
using namespace bv::session;

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::cout << "failed " << text << std::endl;
    std::exit(1);
}

using Sha256 = testing::Sha256Stream;

awaitable<void> send_inputs(SessionPump& pump, std::uint32_t count) {
    Sha256 hash;
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto batch = testing::input_batch(i);
        hash.add(batch);
        bytes += batch.size();
        if (!send_on_channel(pump, net::mux_channel_input, std::move(batch))) fail("input send refused");
        // Let the other tasks run now and then, as a real input source would.
        if (i % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    std::cout << "input " << bytes << " " << hash.hex() << std::endl;
}

awaitable<void> read_video(PumpListener& video, std::uint64_t expected) {
    Sha256 hash;
    std::uint64_t bytes = 0;
    while (bytes < expected) {
        auto message = co_await video.receive();
        if (!message) break;
        hash.add(*message);
        bytes += message->size();
    }
    std::cout << "video " << bytes << " " << hash.hex() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: bv_session_tcp_peer <port> <password> <mode> [inputs video-bytes]");
    const auto port = std::uint16_t(std::stoul(argv[1]));
    const std::string password = argv[2];
    const std::string mode = argv[3];

    // A controller moving video churns buffers at the rate a session does.
    runtime::keep_free_heap();
    runtime::Runtime rt;
    auto identity = crypto::generate_identity();
    if (!identity) fail("identity");
    auto tls_identity = crypto::load_tls_identity(std::move(*identity), unix_now());
    if (!tls_identity) fail("certificate");
    auto config = crypto::client_tls_config(*tls_identity, crypto::new_device_cert_verifier());
    if (!config) fail("tls settings");
    auto tls = crypto::build_client_tls(*config);
    if (!tls) fail("tls");

    Socket socket(rt.executor());
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) fail("connect: " + ec.message());
    socket.set_option(asio::ip::tcp::no_delay(true));

    auto leftover = rt.block_on(drive_tls_handshake(socket, *tls));
    if (!leftover) fail("tls handshake: " + leftover.error().display());

    auto input = testing::peer_start_input("tcp peer", port, password, tcp_peer_certificate(*tls),
                                         tls_identity->certificate, box_tls_connection(*tls));
    auto start = begin_controller_handshake(std::move(input), std::chrono::steady_clock::now(), unix_now());
    if (!start) fail("controller start");

    auto machine = std::make_shared<ControllerHandshake>(std::move(start->machine));
    auto role = testing::controller_role(machine);

    auto outcome = rt.block_on(handshake_tcp(std::move(socket), *tls, std::move(*leftover), std::move(role),
                                             std::move(start->actions)));
    auto* open = std::get_if<TcpHandover>(&outcome);
    if (!open) fail("handshake ended with code " + std::to_string(std::get<TcpEnded>(outcome).code));
    std::cout << "open " << open->permissions << std::endl;

    if (mode != "transfer") {
        Bytes wire;
        auto frame = [&](std::uint8_t channel, std::uint8_t flags, ByteView payload, std::size_t length) {
            Bytes header{channel, flags, std::uint8_t(length >> 8), std::uint8_t(length)};
            wire.insert(wire.end(), header.begin(), header.end());
            wire.insert(wire.end(), payload.begin(), payload.end());
        };
        if (mode == "ping-flood") {
            for (int i = 0; i < 40; ++i) frame(255, 1, Bytes{2, std::uint8_t(i)}, 2);
        } else if (mode == "control-flood") {
            auto end = encode_envelope(Envelope{End{0}});
            for (int i = 0; i < 200; ++i) frame(0, 1, end, end.size());
        } else if (mode == "bad-flags") {
            frame(3, 2, {}, 0);
        } else if (mode == "over-long") {
            Bytes payload(16385, 0);
            frame(3, 1, payload, payload.size());
        } else if (mode == "unknown-channel") {
            frame(9, 1, Bytes{1}, 1);
        } else {
            fail("unknown mode");
        }
        if (!rt.block_on(write_tls_timed(open->socket, open->tls, wire))) fail("write");
        // Wait until the other end closes (a read of 0 bytes or an error).
        Bytes buffer(tcp_read_size);
        for (;;) {
            auto read = rt.block_on(runtime::with_timeout(
                std::chrono::seconds(20),
                open->socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable))));
            if (!read) fail("the other end did not close");
            auto [read_ec, n] = *read;
            if (read_ec || n == 0) break;
        }
        std::cout << "closed" << std::endl;
        return 0;
    }

    if (argc < 6) fail("transfer needs the input count and the video bytes");
    const auto inputs = std::uint32_t(std::stoul(argv[4]));
    const auto video_bytes = std::uint64_t(std::stoull(argv[5]));
    auto pump = start_tcp_pump(std::move(*open));
    auto video = pump.take_listener(net::mux_channel_video);
    auto inputs_sent = asio::co_spawn(rt.make_strand(), send_inputs(pump, inputs), asio::use_future);
    auto video_read = asio::co_spawn(rt.make_strand(), read_video(*video, video_bytes), asio::use_future);
    inputs_sent.get();
    video_read.get();

    std::uint32_t end_reason = 0;
    bool got_end = false;
    for (;;) {
        auto entry = rt.block_on(runtime::with_timeout(std::chrono::seconds(30), recv_pump_message(pump)));
        if (!entry) fail("no end in time");
        if (!*entry) break;
        if ((*entry)->first != 0) continue;
        auto envelope = decode_envelope((*entry)->second);
        if (envelope && envelope->body && std::holds_alternative<End>(*envelope->body)) {
            end_reason = std::get<End>(*envelope->body).reason;
            got_end = true;
        }
    }
    std::cout << "ended " << end_code(*pump.shared()) << " " << (got_end ? std::to_string(end_reason) : "none")
              << std::endl;
    rt.block_on(close_pump(pump));
    return 0;
}
