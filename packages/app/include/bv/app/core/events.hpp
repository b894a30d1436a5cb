#pragma once
// What the hosting state and the controller session state make of the
// core's events: pure steps over plain views, read by key, so that a field
// of an unexpected type counts as missing.

#include <bv/app/server/api_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::app::core {

// A text member, or none when missing or not a text.
std::optional<std::string> text_of(const Json& object, std::string_view key);

// This computer as a host.
struct HostView {
    bool starting = false;
    std::optional<std::string> id, server, password, text, link_state;
    std::optional<std::int64_t> rtt_ms;
    std::optional<Json> prompt, session;
    std::optional<std::string> ended_text;
};

// The log line of a host event; none for "ready" and "password", which
// carry the password.
std::optional<std::string> host_log_line(const Json& event);
// Applies one host event.
void apply_host_event(HostView& view, const Json& event);
// The pending prompt's id, when it is one the core can be answered with.
std::optional<std::uint32_t> prompt_id(const Json& prompt);

enum class Phase { idle, connecting, open, done };

// The one controller session.
struct RemoteView {
    Phase phase = Phase::idle;
    std::string target;
    std::vector<std::string> status;
    std::optional<Json> open, identity, video;
    std::optional<std::string> message, control_text;
    std::optional<bool> control_ready;
};

// What the session state does after an event.
enum class RemoteStep { none, show, finish };

// The log line of a session event; none for "video".
std::optional<std::string> session_log_line(std::string_view target, const Json& event);
RemoteStep apply_session_event(RemoteView& view, const Json& event);

}  // namespace bv::app::core
