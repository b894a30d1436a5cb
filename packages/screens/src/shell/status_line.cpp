/*
 * Turns one hosting line into a coloured view with a text key, and into a tooltip that joins
 * whichever details are present; both functions only read the line and keep no state.
 */
#include <bv/screens/status_line.hpp>

namespace bv::screens {

StatusView status_of(const HostingLine& line) {
    constexpr std::uint32_t grey = 0xFF8B949E;
    if (line.unavailable) return {grey, "status.controlOnly"};
    if (line.link_state == "up") return line.allow ? StatusView{0xFF22B8CF, "status.incomingAllowed"}
                                                   : StatusView{0xFF2EA043, "status.ready"};
    if (line.link_state == "weak") return {0xFFF08C00, "status.weak"};
    // A link that is down reads as disconnected even while starting; any other unmatched state
    // reads as connecting if starting.
    if (line.link_state != "down" && line.starting) return {grey, "status.connecting"};
    return {grey, "status.disconnected"};
}

std::string status_tooltip(const HostingLine& line) {
    std::string out;
    auto add = [&out](const std::string& part) {
        if (!out.empty()) out += " \u00B7 ";
        out += part;
    };
    if (line.server && !line.server->empty()) add(*line.server);
    if (line.rtt_ms) add(std::to_string(*line.rtt_ms) + " ms");
    if (line.error && !line.error->empty() && line.link_state != "up") add(*line.error);
    return out;
}

}  // namespace bv::screens
