#include <bv/client/host/admission_tally.hpp>

#include <bv/client/host/connection_log.hpp>
#include <bv/session/control.hpp>

#include <tuple>

namespace bv::client {

namespace {

const char* transport_word(lan::Transport transport) { return transport == lan::Transport::Quic ? "Quic" : "Tcp"; }

// A password was checked, or the person at the host was asked: a real
// attempt, never folded into a count.
bool real_attempt(std::uint32_t code) {
    return code == std::uint32_t(session::ErrorCode::AuthFailed) || code == std::uint32_t(session::ErrorCode::Declined);
}

std::string more_text(std::uint64_t more) { return std::to_string(more) + " more in the second"; }

}  // namespace

std::optional<TalliedEvent> tallied_event(const lan::AgentEvent& event) {
    using Kind = TalliedEvent::Kind;
    if (const auto* arrived = event.get<lan::AgentEvent::Arrived>())
        return TalliedEvent{Kind::Arrived, arrived->transport, 0, arrived->address.address()};
    if (const auto* ended = event.get<lan::AgentEvent::Ended>()) {
        if (real_attempt(ended->code)) return std::nullopt;
        return TalliedEvent{Kind::Ended, ended->transport, ended->code, ended->address.address()};
    }
    if (const auto* refused = event.get<lan::AgentEvent::TooManyStarts>())
        return TalliedEvent{Kind::TooManyStarts, lan::Transport::Quic, 0, refused->address.address()};
    return std::nullopt;
}

bool AdmissionTally::Less::operator()(const TalliedEvent& a, const TalliedEvent& b) const {
    return std::tie(a.source, a.kind, a.transport, a.code) < std::tie(b.source, b.kind, b.transport, b.code);
}

bool AdmissionTally::count(const TalliedEvent& event) {
    auto [at, first] = seen_.try_emplace(event, 0);
    if (!first) ++at->second;
    return first;
}

std::vector<AdmissionTally::Repeats> AdmissionTally::end_second() {
    std::vector<Repeats> out;
    for (const auto& [event, more] : seen_)
        if (more > 0) out.push_back(Repeats{event, more});
    seen_.clear();
    return out;
}

std::optional<std::string> agent_event_host_text(const lan::AgentEvent& event) {
    if (const auto* arrived = event.get<lan::AgentEvent::Arrived>())
        return "arrived   " + lan::socket_address_text(arrived->address) + " over " + transport_word(arrived->transport);
    if (const auto* ended = event.get<lan::AgentEvent::Ended>())
        return "ended     " + lan::socket_address_text(ended->address) + " over " + transport_word(ended->transport) +
               ": " + error_code_word(ended->code);
    if (const auto* refused = event.get<lan::AgentEvent::TooManyStarts>())
        return "refused   " + lan::socket_address_text(refused->address) + ": too many starts";
    return std::nullopt;
}

std::string repeats_host_text(const AdmissionTally::Repeats& repeats) {
    const auto& e = repeats.event;
    const auto source = e.source.to_string();
    switch (e.kind) {
        case TalliedEvent::Kind::Arrived:
            return "arrived   " + source + " over " + transport_word(e.transport) + ": " + more_text(repeats.more);
        case TalliedEvent::Kind::Ended:
            return "ended     " + source + " over " + transport_word(e.transport) + ": " + error_code_word(e.code) +
                   ", " + more_text(repeats.more);
        case TalliedEvent::Kind::TooManyStarts:
            return "refused   " + source + ": too many starts, " + more_text(repeats.more);
    }
    return {};
}

}  // namespace bv::client
