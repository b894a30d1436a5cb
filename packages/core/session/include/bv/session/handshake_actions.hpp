#pragma once
// What a handshake step asks its driver to do. Both handshake machines are
// pure: each step returns an ordered list of these actions, and only the
// transport drivers touch sockets, timers and threads.

#include <bv/crypto/tls.hpp>
#include <bv/session/clock.hpp>
#include <bv/session/control.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bv::session {

using crypto::BindingValue;
using crypto::ChannelBinding;

// Every step on a received message moves the step deadline this far ahead.
inline constexpr std::chrono::seconds step_time_limit{30};
// The agent's step deadline while a password attempt is in flight: the
// controller owes only one key stretching, and an attempt of an unknown
// controller holds the record every other unknown controller shares, so a
// peer gone quiet must not hold it for the whole step limit.
inline constexpr std::chrono::seconds password_finish_limit{2};
// The agent's own bound on the person's answer.
inline constexpr std::chrono::seconds prompt_time_limit{60};
// The controller's step deadline while the agent's person is asked.
inline constexpr std::chrono::seconds asking_time_limit{90};

namespace action {
struct Send { EnvelopeBody body; friend bool operator==(const Send&, const Send&) = default; };
struct SendAt {
    EnvelopeBody body;
    Instant at;
    friend bool operator==(const SendAt&, const SendAt&) = default;
};
struct Prompt { friend bool operator==(const Prompt&, const Prompt&) = default; };
struct Waiting { friend bool operator==(const Waiting&, const Waiting&) = default; };
struct Open {
    std::uint32_t permissions = 0;
    friend bool operator==(const Open&, const Open&) = default;
};
struct Status { std::string text; friend bool operator==(const Status&, const Status&) = default; };
struct PasswordNeeded { friend bool operator==(const PasswordNeeded&, const PasswordNeeded&) = default; };
struct Account {
    std::string name;
    std::uint64_t id = 0;
    friend bool operator==(const Account&, const Account&) = default;
};
struct Refused {
    std::uint64_t retry_after = 0;
    std::uint32_t reason = 0;
    friend bool operator==(const Refused&, const Refused&) = default;
};
struct Deliver { EnvelopeBody body; friend bool operator==(const Deliver&, const Deliver&) = default; };
struct Fail {
    std::uint32_t code = 0;
    friend bool operator==(const Fail&, const Fail&) = default;
};
}  // namespace action

using HandshakeAction = std::variant<action::Send, action::SendAt, action::Prompt, action::Waiting, action::Open,
                                     action::Status, action::PasswordNeeded, action::Account, action::Refused,
                                     action::Deliver, action::Fail>;
using ActionList = std::vector<HandshakeAction>;

// [Send(ErrorMessage{code}), Fail(code)]
ActionList fail_session(ErrorCode code);
// fail_session(Busy)
ActionList fail_busy();

template <typename A>
bool holds(const ActionList& list) {
    for (const auto& a : list)
        if (std::holds_alternative<A>(a)) return true;
    return false;
}

// What a handshake learned about the other end.
struct PeerSummary {
    std::string name;
    std::vector<std::string> capabilities;
    std::optional<std::string> account;
    std::uint32_t permissions = 0;
    friend bool operator==(const PeerSummary&, const PeerSummary&) = default;
};

// The summary shared with the connection's owner; replaced as a whole.
class SharedPeerSummary {
public:
    void publish(PeerSummary summary) {
        std::lock_guard lock(mutex_);
        summary_ = std::move(summary);
    }
    std::optional<PeerSummary> get() const {
        std::lock_guard lock(mutex_);
        return summary_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<PeerSummary> summary_;
};

// The transport's keying-material export over a channel-binding record;
// nothing when the export fails.
using Exporter = std::function<std::optional<BindingValue>(const ChannelBinding&)>;

// The value that ties a login or grant to this connection; nothing when
// the session id is not 16 bytes or the export fails.
std::optional<BindingValue> compute_channel_binding(const Exporter& exporter, std::uint32_t agent_partner_id,
                                                    ByteView session_id, ByteView agent_certificate,
                                                    ByteView controller_certificate);

}  // namespace bv::session
