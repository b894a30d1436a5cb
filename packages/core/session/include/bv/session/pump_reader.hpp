#pragma once
// The read side of an open TCP session without sockets, tasks or locks:
// received bytes are decrypted into the multiplexer's decoder, and each step
// then gives the next thing the pump has to act on. The pump's read task
// feeds it and carries out what it gives.

#include <bv/base/bytes.hpp>
#include <bv/net/mux.hpp>
#include <bv/session/clock.hpp>
#include <bv/session/session_error.hpp>
#include <bv/session/token_bucket.hpp>

#include <bv/crypto/tls.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

namespace bv::session {

using base::Bytes;
using base::ByteView;

struct PumpReader {
    net::MuxDecoder decoder;  // session_open set
    net::MuxReceiver receiver;
    TokenBucket pings;
    TokenBucket controls;
};

namespace pump {

// Everything received is used up: read the socket again.
struct NeedBytes {
    friend bool operator==(NeedBytes, NeedBytes) = default;
};
// A protocol fault, a ping or control message over its rate: the session
// ends.
struct Fault {
    friend bool operator==(Fault, Fault) = default;
};
// Send credit from the peer for one of our channels.
struct Credit {
    std::uint8_t channel = 0;
    std::uint32_t amount = 0;
    friend bool operator==(const Credit&, const Credit&) = default;
};
// A channel-255 message to send back: the pong of a ping.
struct Pong {
    Bytes message;
    friend bool operator==(const Pong&, const Pong&) = default;
};
// A whole message for whoever takes its channel (channel 0: the owner).
// `credit`: the channel-255 message that returns the peer's credit for it,
// to be sent without delay (the peer's sender may be waiting for it).
struct Delivery {
    std::uint8_t channel = 0;
    Bytes bytes;
    std::optional<Bytes> credit;
    friend bool operator==(const Delivery&, const Delivery&) = default;
};

}  // namespace pump

using PumpItem = std::variant<pump::NeedBytes, pump::Fault, pump::Credit, pump::Pong, pump::Delivery>;

// Decrypts received bytes straight onto the decoder's input. True once the
// peer has sent its close_notify (which is not acted on: the socket then
// gives the end).
std::expected<bool, SessionError> pump_decrypt(PumpReader& reader, const crypto::SharedTlsConnection& tls,
                                               ByteView received);

// The next item from what has been decrypted so far; `now` is for the rate
// limits of pings and control messages. A Fault leaves the reader unusable.
PumpItem next_pump_item(PumpReader& reader, Instant now);

}  // namespace bv::session
