#pragma once
// What a controller session tells the application: one typed event that
// every sender queues (the session's tasks and its decoder thread alike),
// written as JSON only when the application takes it.

#include <bv/lan/transport.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace bv::client {

namespace session_event {

// A progress or notice line.
struct Status {
    std::string text;
    friend bool operator==(const Status&, const Status&) = default;
};

// The outcome of the identity check for an opened session.
enum class Trust : std::uint8_t { Pinned, Bound, Unknown };

struct Open {
    std::uint32_t permissions = 0;  // granted by the agent
    lan::Transport transport = lan::Transport::Quic;
    std::string address;   // the agent's socket address with its port
    std::string computer;  // the agent's name
    Trust trust = Trust::Unknown;
    friend bool operator==(const Open&, const Open&) = default;
};

// The other computer presented another key than the pinned one; each as
// 64 lower-case hex digits.
struct IdentityChanged {
    std::string pinned;
    std::string now;
    friend bool operator==(const IdentityChanged&, const IdentityChanged&) = default;
};

enum class EndedBy : std::uint8_t { You, Them, Lost };

struct Ended {
    EndedBy by = EndedBy::You;
    std::uint32_t reason = 0;
    std::string text;
    friend bool operator==(const Ended&, const Ended&) = default;
};

// 0 for a failure on this side, else the agent's refusal code.
struct Failed {
    std::uint32_t code = 0;
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
};

struct Video {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0;   // to the nearest tenth
    double kbps = 0;  // to the nearest whole number
    std::string decoder = "software";
    friend bool operator==(const Video&, const Video&) = default;
};

// Whether input can be sent; a text saying why not when it cannot.
struct Control {
    bool ready = false;
    std::string text;
    friend bool operator==(const Control&, const Control&) = default;
};

}  // namespace session_event

using SessionEvent = std::variant<session_event::Status, session_event::Open, session_event::IdentityChanged,
                                  session_event::Ended, session_event::Failed, session_event::Video,
                                  session_event::Control>;

// Where a session's senders put their events. Called from any of the
// session's threads; it drops events once the session's queue has closed.
using SessionEventSink = std::function<void(SessionEvent event)>;

// One compact JSON object: "event" with the variant's name, then its
// fields in their fixed order. Reals in their shortest form that reads back
// the same (30.0, 29.9, 1e21, 1.5e-7), non-finite ones as null; texts with
// quotation mark, backslash and control characters escaped, bytes that are
// not UTF-8 as U+FFFD. The text never holds a NUL.
std::string event_json(const SessionEvent& event);

}  // namespace bv::client
