#pragma once
// Two ends of one loopback TCP connection with device-certificate TLS, and a
// hand-driven peer that writes raw multiplexer frames and reads what the
// other end sends.

#include <bv/net/mux.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/control.hpp>
#include <bv/session/tcp_transport.hpp>

#include <chrono>
#include <optional>
#include <variant>

namespace bv::session::testing {

struct TlsEnd {
    Socket socket;
    SharedTls tls;
};

// A connected pair on 127.0.0.1: the server end (agent role) and the client
// end (controller role), TLS not yet started. Fresh identities each call.
struct LoopbackPair {
    TlsEnd server;
    TlsEnd client;
};
LoopbackPair connect_loopback(runtime::Runtime& rt);

// Runs both TLS handshakes; the leftover plaintext of each end.
struct HandshakeLeftovers {
    Bytes server;
    Bytes client;
};
HandshakeLeftovers complete_tls(runtime::Runtime& rt, LoopbackPair& pair);

// An Envelope that encodes to exactly `size` bytes (size >= 8).
Envelope envelope_of_size(std::size_t size);

// One raw frame, encoded.
Bytes frame_bytes(std::uint8_t channel, bool last, ByteView payload);
// A whole message as frames of at most 16384 bytes.
Bytes message_frames(std::uint8_t channel, ByteView message);

// What the raw peer saw next.
struct PeerClosed {
    bool close_notify = false;  // the TLS close_notify came before the end
};
struct PeerTimeout {};
using PeerEvent = std::variant<net::MuxMessage, PeerClosed, PeerTimeout>;

class RawPeer {
public:
    RawPeer(runtime::Runtime& rt, TlsEnd end, Bytes leftover = {});

    // Encrypts and writes the plaintext in one go.
    void write(ByteView plaintext);
    // The next complete message of any channel, waiting at most `limit`.
    PeerEvent next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // The next message that is not on channel `skip` (credit messages, say).
    PeerEvent next_skipping(std::uint8_t skip, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Closes the TCP connection without any TLS close_notify.
    void drop_connection();

    TlsEnd& end() { return end_; }

private:
    runtime::Runtime& rt_;
    TlsEnd end_;
    net::MuxDecoder decoder_;
    net::MuxReceiver receiver_ = net::new_mux_receiver();
    bool close_notify_ = false;
    bool closed_ = false;
};

// The Envelope inside a channel-0 message, or nothing.
std::optional<Envelope> envelope_in(const PeerEvent& event);
std::optional<std::uint32_t> error_code_in(const PeerEvent& event);

}  // namespace bv::session::testing
