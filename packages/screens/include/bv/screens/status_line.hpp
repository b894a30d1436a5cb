#pragma once
// The status line below every page: the state of hosting as a coloured dot
// and a text key, and its tooltip. Pure: the shell feeds it `Incoming`.

#include <cstdint>
#include <optional>
#include <string>

namespace bv::screens {

struct HostingLine {
    bool unavailable = false;  // any reason hosting cannot run
    std::string link_state;    // "up", "weak", "down" or empty
    bool allow = false;
    bool starting = false;
    std::optional<std::string> server;
    std::optional<std::int64_t> rtt_ms;
    std::optional<std::string> error;  // the last error text
};

struct StatusView {
    std::uint32_t colour = 0;  // 0xAARRGGBB
    const char* key = "";
};

// The first matching row decides.
StatusView status_of(const HostingLine& line);
// The server, "{rtt} ms" and the error (only while the line is not up),
// each when known, joined with " · ".
std::string status_tooltip(const HostingLine& line);

}  // namespace bv::screens
