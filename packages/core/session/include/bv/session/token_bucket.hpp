#pragma once
// The token bucket that limits a peer's pings and control messages. It
// belongs to the one task that reads from the peer.

#include <bv/session/clock.hpp>

namespace bv::session {

struct TokenBucket {
    double tokens = 0;
    double capacity = 0;
    double rate = 0;  // tokens added per second
    Instant last{};

    // A full bucket: tokens equal to capacity, last refill now.
    static TokenBucket full(double capacity, double rate, Instant now) { return {capacity, capacity, rate, now}; }
};

// Pings from the peer of a TCP session.
inline TokenBucket ping_bucket(Instant now) { return TokenBucket::full(10, 5, now); }
// Control messages from the peer.
inline TokenBucket control_bucket(Instant now) { return TokenBucket::full(50, 20, now); }

// Refills for the time since the last call, then takes one token if there is
// one. A refused event costs nothing; an instant earlier than the last
// refill adds nothing and becomes the new last refill.
bool token_bucket_allow(TokenBucket& bucket, Instant now);

}  // namespace bv::session
