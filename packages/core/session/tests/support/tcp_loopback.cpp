/*
 * Builds a TLS connection over loopback TCP and lets a test speak the multiplexer protocol by hand
 * on one end. connect_loopback makes the sockets, complete_tls runs both handshakes, and a RawPeer
 * takes over one end together with the plaintext left over from its handshake. Reads then flow
 * from the socket through TLS into the frame decoder and the receiver, which joins frames into
 * messages. Setup errors print a line and abort the process.
 */
#include "tcp_loopback.hpp"

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/runtime/timeout.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <ctime>
#include <iostream>

namespace bv::session::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

template <typename T>
T must(crypto::Result<T> result) {
    if (!result) {
        std::cerr << "test setup failed: " << result.error().display() << "\n";
        std::abort();
    }
    return std::move(*result);
}

crypto::TlsIdentity make_identity() {
    return must(crypto::load_tls_identity(must(crypto::generate_identity()), std::uint64_t(std::time(nullptr))));
}

}  // namespace

LoopbackPair connect_loopback(runtime::Runtime& rt) {
    auto verifier = crypto::new_device_cert_verifier();
    auto server_tls = must(crypto::build_server_tls(must(crypto::server_tls_config(make_identity(), verifier))));
    auto client_tls = must(crypto::build_client_tls(must(crypto::client_tls_config(make_identity(), verifier))));

    // The acceptor listens as soon as it is constructed, so the system completes the client's
    // connect from its backlog. That is why one thread can connect first and accept afterwards
    // without blocking forever.
    tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Socket client(rt.executor());
    client.connect(acceptor.local_endpoint());
    Socket server(rt.executor());
    acceptor.accept(server);
    // Turns off Nagle's algorithm, so small frames go out without waiting for earlier data to be
    // acknowledged.
    server.set_option(tcp::no_delay(true));
    client.set_option(tcp::no_delay(true));
    return LoopbackPair{TlsEnd{std::move(server), std::move(server_tls)},
                        TlsEnd{std::move(client), std::move(client_tls)}};
}

HandshakeLeftovers complete_tls(runtime::Runtime& rt, LoopbackPair& pair) {
    // Each handshake needs the other's replies, so the server runs in the background while this
    // thread drives the client. Both work on references into `pair`, which must stay in place
    // until both are done.
    auto server = asio::co_spawn(rt.make_strand(), drive_tls_handshake(pair.server.socket, pair.server.tls),
                                 asio::use_future);
    auto client = rt.block_on(drive_tls_handshake(pair.client.socket, pair.client.tls));
    auto server_result = server.get();
    if (!client || !server_result) {
        std::cerr << "TLS handshake failed: "
                  << (client ? server_result.error() : client.error()).display() << "\n";
        std::abort();
    }
    return {std::move(*server_result), std::move(*client)};
}

Envelope envelope_of_size(std::size_t size) {
    // The bytes added around the payload vary with its length, so the right payload is searched
    // for, longest first. For a size of 100 the loop tries payloads of 99 down to 88 bytes and
    // returns the first that encodes to exactly 100.
    for (std::size_t n = size; n + 12 > size && n > 0; --n) {
        Envelope envelope{AuthPasswordStart{Bytes(n - 1, 0x42), {}}};
        if (encode_envelope(envelope).size() == size) return envelope;
    }
    std::cerr << "no envelope of " << size << " bytes\n";
    std::abort();
}

Bytes frame_bytes(std::uint8_t channel, bool last, ByteView payload) {
    Bytes out;
    net::encode_mux_frame_view(net::MuxFrameView{channel, last, payload}, out);
    return out;
}

Bytes message_frames(std::uint8_t channel, ByteView message) {
    Bytes out;
    std::size_t offset = 0;
    // The body runs at least once, so an empty message still gives one frame, marked last. A
    // message of 40000 bytes becomes frames of 16384, 16384 and 7232 bytes, and only the third is
    // marked last.
    do {
        const auto n = std::min(net::max_payload, message.size() - offset);
        auto frame = frame_bytes(channel, offset + n == message.size(), message.subspan(offset, n));
        out.insert(out.end(), frame.begin(), frame.end());
        offset += n;
    } while (offset < message.size());
    return out;
}

RawPeer::RawPeer(runtime::Runtime& rt, TlsEnd end, Bytes leftover)
    : rt_(rt), end_(std::move(end)), decoder_(leftover) {
    decoder_.session_open = true;
}

void RawPeer::write(ByteView plaintext) {
    auto written = rt_.block_on(write_tls_timed(end_.socket, end_.tls, plaintext));
    // A failure is only printed, so a test can go on and read how the connection ended.
    if (!written) std::cerr << "raw peer write failed: " << written.error().display() << "\n";
}

PeerEvent RawPeer::next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered frames are used up before the closed flag, the deadline or the socket is looked
        // at. Messages that arrived ahead of a close are therefore still delivered, even with a
        // limit of zero.
        auto frame = net::decode_mux_frame(decoder_);
        if (!frame) {
            std::cerr << "raw peer got a bad frame: " << frame.error().display() << "\n";
            return PeerClosed{close_notify_};
        }
        if (*frame) {
            auto message = net::mux_receive(receiver_, std::move(**frame));
            // A frame the receiver rejects ends the reading as a close, as an undecodable one does
            // above.
            if (!message) return PeerClosed{close_notify_};
            if (*message) {
                // Credit back at once so that long transfers keep moving.
                if (auto credit = net::mux_credit(receiver_, (*message)->channel, (*message)->bytes.size())) {
                    Bytes out;
                    net::encode_mux_frame(*credit, out);
                    write(out);
                }
                return std::move(**message);
            }
            // The frame did not complete a message; the next one may already be in the decoder.
            continue;
        }
        if (closed_) return PeerClosed{close_notify_};
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return PeerTimeout{};
        Bytes buffer(tcp_read_size);
        auto read = rt_.block_on(runtime::with_timeout(
            left, end_.socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable))));
        if (!read) return PeerTimeout{};
        auto [ec, n] = *read;
        if (ec || n == 0) {
            closed_ = true;
            continue;
        }
        Bytes plaintext;
        auto received = tls_receive(end_.tls, ByteView(buffer.data(), n), plaintext);
        // Appended before the result is checked, so plaintext decrypted ahead of a TLS error still
        // reaches the test.
        decoder_.append(plaintext);
        if (!received) {
            closed_ = true;
            continue;
        }
        // Once seen, the close_notify stays recorded for the PeerClosed that a later pass returns.
        close_notify_ = close_notify_ || *received;
    }
}

PeerEvent RawPeer::next_skipping(std::uint8_t skip, std::chrono::milliseconds limit) {
    // One deadline covers all the skipped messages: if they used up 1200 of 5000 ms, the next wait
    // gets 3800. Time overrun is clamped to zero, which still lets next return what is already
    // buffered.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto event = next(std::max(left, std::chrono::milliseconds(0)));
        auto* message = std::get_if<net::MuxMessage>(&event);
        if (!message || message->channel != skip) return event;
    }
}

void RawPeer::drop_connection() {
    boost::system::error_code ignored;
    end_.socket.close(ignored);
}

std::optional<Envelope> envelope_in(const PeerEvent& event) {
    auto* message = std::get_if<net::MuxMessage>(&event);
    // A close, a timeout and a message on another channel all give nothing.
    if (!message || message->channel != 0) return std::nullopt;
    auto envelope = decode_envelope(message->bytes);
    if (!envelope) return std::nullopt;
    return *envelope;
}

std::optional<std::uint32_t> error_code_in(const PeerEvent& event) {
    auto envelope = envelope_in(event);
    if (!envelope || !envelope->body) return std::nullopt;
    auto* error = std::get_if<ErrorMessage>(&*envelope->body);
    if (!error) return std::nullopt;
    return error->code;
}

}  // namespace bv::session::testing
