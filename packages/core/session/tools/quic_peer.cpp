// The controller end of one QUIC session in a process of its own, for the
// two-process QUIC session test. It connects from its own endpoint to
// 127.0.0.1:<port>, opens the control stream and runs the controller
// handshake with the password, then:
//   transfer <video bytes> <input batches>: opens the input stream (kind 2)
//     and sends the batches, each behind a u16 length, then finishes it;
//     takes the video stream (kind 1), reads [u32 length][chunk] until the
//     expected bytes arrived and answers every chunk on the same stream with
//     the 5-byte reply [1][chunk number u32], then reads the stream's end;
//     then runs the receive step until the session ends.
// Lines on stdout: "open <permissions>", "input <bytes> <sha256>",
// "video <bytes> <sha256>" (the chunks), "replies <bytes> <sha256>",
// "ended <code>". A failure prints "failed <text>" and exits 1.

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
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace bv;
using namespace bv::session;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::cout << "failed " << text << std::endl;
    std::exit(1);
}

template <typename T, typename E>
T must(std::expected<T, E> result, const char* what) {
    if (!result) {
        if constexpr (requires { result.error().display(); })
            fail(std::string(what) + ": " + result.error().display());
        else
            fail(what);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

using Sha256 = testing::Sha256Stream;

// Runs a task to its end on the runtime; through optional, since the future
// needs a default-constructible value.
template <typename T>
T block(runtime::Runtime& rt, awaitable<T> task) {
    auto wrapped = [](awaitable<T> t) -> awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*rt.block_on(wrapped(std::move(task))));
}

awaitable<void> send_inputs(quic::Connection connection, std::uint32_t count) {
    auto opened = co_await connection.open_bi();
    auto stream = must(std::move(opened), "open the input stream");
    stream.send.set_priority(1);
    const base::Bytes kind{static_cast<std::uint8_t>(StreamKind::Input)};
    must(co_await stream.send.write_all(kind), "input kind byte");
    Sha256 hash;
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto batch = testing::input_batch(i);
        hash.add(batch);
        bytes += batch.size();
        // Sized up front: growing a two-byte vector draws a false
        // array-bounds warning from optimised GCC 12 builds.
        base::Bytes frame(2 + batch.size());
        frame[0] = std::uint8_t(batch.size() >> 8);
        frame[1] = std::uint8_t(batch.size());
        std::copy(batch.begin(), batch.end(), frame.begin() + 2);
        must(co_await stream.send.write_all(frame), "input write");
    }
    must(stream.send.finish(), "input finish");
    must(co_await stream.send.wait_acked_or_stopped(), "input delivery");
    std::cout << "input " << bytes << " " << hash.hex() << std::endl;
}

awaitable<void> read_video(StreamListener listener, std::uint64_t expected) {
    auto stream = co_await listener.receive();
    if (!stream) fail("no video stream");
    Sha256 chunks, replies;
    std::uint64_t bytes = 0, reply_bytes = 0;
    std::uint32_t number = 0;
    base::Bytes chunk;
    while (bytes < expected) {
        std::array<std::uint8_t, 4> header{};
        must(co_await stream->recv.read_exact(header), "video length");
        chunk.resize(base::get_be<std::uint32_t>(base::ByteView(header.data(), header.size())));
        must(co_await stream->recv.read_exact(chunk), "video chunk");
        chunks.add(chunk);
        bytes += chunk.size();
        const std::array<std::uint8_t, 5> reply{1, std::uint8_t(number >> 24), std::uint8_t(number >> 16),
                                                std::uint8_t(number >> 8), std::uint8_t(number)};
        ++number;
        replies.add(reply);
        reply_bytes += reply.size();
        must(co_await stream->send.write_all(reply), "reply");
    }
    // Then the stream's end: dropping the stream before it arrived would
    // stop the host's sending half while the host may still finish it.
    auto rest = must(co_await stream->recv.read_some(1), "video end");
    if (!rest.empty()) fail("video past the expected bytes");
    must(stream->send.finish(), "reply finish");
    must(co_await stream->send.wait_acked_or_stopped(), "reply delivery");
    std::cout << "video " << bytes << " " << chunks.hex() << std::endl;
    std::cout << "replies " << reply_bytes << " " << replies.hex() << std::endl;
}

// The session from the connection to its end; every handle of the
// connection is gone on return.
void run_session(runtime::Runtime& rt, quic::Endpoint& endpoint, const crypto::TlsIdentity& tls_identity,
                 std::uint16_t port, const std::string& password, std::uint64_t video_bytes, std::uint32_t inputs) {
    const quic::Udp::endpoint host{asio::ip::address_v4::loopback(), port};
    auto connecting = must(endpoint.connect(host), "connect");
    auto connection = must(block(rt, connecting.established()), "QUIC handshake");
    auto control = must(block(rt, connection.open_bi()), "control stream");

    auto input = testing::peer_start_input("quic peer", port, password, quic_peer_certificate(connection),
                                         tls_identity.certificate, box_quic_connection(connection));
    input.protocol_version = quic_alpn_version(connection, 1).value_or(0);
    auto start = begin_controller_handshake(std::move(input), std::chrono::steady_clock::now(), unix_now());
    if (!start) fail("controller start");
    auto machine = std::make_shared<ControllerHandshake>(std::move(start->machine));

    auto outcome = block(rt, handshake_quic(connection, std::move(control.send), std::move(control.recv),
                                        testing::controller_role(machine), std::move(start->actions)));
    auto* open = std::get_if<QuicHandover>(&outcome);
    if (!open) fail("handshake ended with code " + std::to_string(std::get<QuicEnded>(outcome).code));
    std::cout << "open " << open->permissions << std::endl;

    auto session = DirectSession::from_quic(std::move(*open), rt.executor());
    auto video = session.quic()->router->take(StreamKind::Video);
    if (!video) fail("video listener");
    auto inputs_sent = asio::co_spawn(rt.make_strand(), send_inputs(session.quic()->connection, inputs),
                                      asio::use_future);
    auto video_read = asio::co_spawn(rt.make_strand(), read_video(std::move(*video), video_bytes), asio::use_future);
    inputs_sent.get();
    video_read.get();

    for (;;) {
        auto step = block(rt, runtime::with_timeout(30s, pump_step(session)));
        if (!step) fail("no end in time");
        if (auto* ended = std::get_if<SessionEnded>(&*step)) {
            std::cout << "ended " << ended->code << std::endl;
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) fail("usage: bv_session_quic_peer <port> <password> transfer <video bytes> <input batches>");
    const auto port = std::uint16_t(std::stoul(argv[1]));
    const std::string password = argv[2];
    if (std::string(argv[3]) != "transfer") fail("unknown mode");
    const auto video_bytes = std::uint64_t(std::stoull(argv[4]));
    const auto inputs = std::uint32_t(std::stoul(argv[5]));

    // A controller moving video churns buffers at the rate a session does.
    runtime::keep_free_heap();
    runtime::Runtime rt;
    auto tls_identity = must(crypto::load_tls_identity(must(crypto::generate_identity(), "identity"), unix_now()),
                             "certificate");
    auto tls = must(crypto::client_tls_config(tls_identity, crypto::new_device_cert_verifier()), "tls settings");
    auto socket = must(quic::PlainUdpSocket::bind(rt.executor(), {asio::ip::address_v4::loopback(), 0}), "bind");
    auto endpoint = must(quic::Endpoint::create(socket, {std::nullopt, std::move(tls), quic_transport_config(), {}}),
                         "endpoint");
    run_session(rt, endpoint, tls_identity, port, password, video_bytes, inputs);
    // Every connection handle is gone; let the endpoint finish closing
    // before the runtime goes away.
    endpoint.shutdown(0);
    for (int i = 0; i < 500 && endpoint.connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
    return 0;
}
