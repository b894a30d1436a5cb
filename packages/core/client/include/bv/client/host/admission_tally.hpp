#pragma once
// How the host's logs take the agent's arrivals and refusals, which a flood
// of connections that never log in repeats thousands of times a second: the
// first of a kind from one source address in a second gets its own lines,
// the others of that second are counted and written as one line per kind and
// source when the second ends. A refusal after a password was checked, or
// after the person at the host was asked, always gets its own lines; so do
// sessions. The core keeps no clock: its driver ends each second.

#include <bv/lan/address.hpp>
#include <bv/lan/agent.hpp>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bv::client {

struct TalliedEvent {
    enum class Kind : std::uint8_t { Arrived, Ended, TooManyStarts };
    Kind kind = Kind::Arrived;
    lan::Transport transport = lan::Transport::Quic;  // none for TooManyStarts
    std::uint32_t code = 0;                           // Ended only
    boost::asio::ip::address source;

    friend bool operator==(const TalliedEvent&, const TalliedEvent&) = default;
};

// The event as the tally counts it; nothing for an event with lines of its own.
std::optional<TalliedEvent> tallied_event(const lan::AgentEvent& event);

class AdmissionTally {
public:
    struct Repeats {
        TalliedEvent event;
        std::uint64_t more = 0;  // after the first, which had its own lines
        friend bool operator==(const Repeats&, const Repeats&) = default;
    };

    // Counts the event; true when it is the first of its kind from its
    // source in this second, whose own lines are written.
    bool count(const TalliedEvent& event);
    // Ends the second: every kind and source seen more than once in it, in
    // a fixed order, and a fresh count.
    std::vector<Repeats> end_second();

private:
    struct Less {
        bool operator()(const TalliedEvent& a, const TalliedEvent& b) const;
    };
    std::map<TalliedEvent, std::uint64_t, Less> seen_;
};

// The "host.log" text of an arrival, a refusal or a failed admission;
// nothing for other events.
std::optional<std::string> agent_event_host_text(const lan::AgentEvent& event);
// The "host.log" text of the repeats of one second, as
//   "ended     127.0.0.1 over Tcp: protocol, 12 more in the second"
std::string repeats_host_text(const AdmissionTally::Repeats& repeats);

}  // namespace bv::client
