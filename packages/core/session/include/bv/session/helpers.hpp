#pragma once
// Small pieces the handshakes, the transports and the agent share: the token
// bucket for a peer's pings and control messages, the transport error with
// its texts, the host's one-session slot and the wall-clock time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

namespace bv::session {

// ---------------------------------------------------------------------------
// Token bucket. Belongs to the one task that reads from the peer.

using Instant = std::chrono::steady_clock::time_point;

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

// ---------------------------------------------------------------------------
// The error of a session transport.

struct SessionError {
    struct Pipe {
        std::error_code error;  // of the socket operation
        friend bool operator==(const Pipe&, const Pipe&) = default;
    };
    struct Tls {
        std::string text;  // the TLS layer's own text
        friend bool operator==(const Tls&, const Tls&) = default;
    };
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    struct TooLarge {
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct Broken {
        friend bool operator==(const Broken&, const Broken&) = default;
    };

    std::variant<Pipe, Tls, Closed, Timeout, TooLarge, Broken> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    friend bool operator==(const SessionError&, const SessionError&) = default;
};

// The display form: "pipe: ...", "tls: ...", "the peer closed the
// connection", "no answer in time", "control message over 64 KiB", "an
// earlier send failed; the session cannot be used".
std::string session_error_text(const SessionError& error);

// ---------------------------------------------------------------------------
// The host's one-session slot.

// The agent's flag shared by all its sessions; true while a session holds it.
using SlotFlag = std::shared_ptr<std::atomic<bool>>;

inline SlotFlag new_slot_flag() { return std::make_shared<std::atomic<bool>>(false); }

// One session's handle on the flag. When the last reference to a handle that
// claimed the slot goes away, the slot is free again.
class SessionSlotHandle {
public:
    explicit SessionSlotHandle(SlotFlag flag) : flag_(std::move(flag)) {}
    SessionSlotHandle(const SessionSlotHandle&) = delete;
    SessionSlotHandle& operator=(const SessionSlotHandle&) = delete;
    ~SessionSlotHandle() {
        if (claimed_.load()) flag_->store(false);
    }

private:
    friend bool claim_session_slot(const std::shared_ptr<SessionSlotHandle>&);
    friend bool holds_session_slot(const std::shared_ptr<SessionSlotHandle>&);
    SlotFlag flag_;
    // Written by the claiming task, read by the session task.
    std::atomic<bool> claimed_{false};
};

using SessionSlot = std::shared_ptr<SessionSlotHandle>;

SessionSlot new_session_slot(SlotFlag flag);
// Takes the slot when it is free; false (and nothing changed) when another
// session holds it.
bool claim_session_slot(const SessionSlot& slot);
bool holds_session_slot(const SessionSlot& slot);
bool slot_taken(const SlotFlag& flag);

// ---------------------------------------------------------------------------

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 for a clock that
// reads earlier.
std::uint64_t unix_now();

}  // namespace bv::session
