#pragma once
// Serving one admitted controller: the session announced to the application
// and the connection log, the media it asked for and may have (screen,
// pointer shape and position, input), then its control messages until the
// controller ends it, the connection is lost, or the host ends it. Each way
// of ending gives one closing line in "connections.log" and one "session"
// event with "ended".

#include <bv/client/host/connection_log.hpp>
#include <bv/client/host/host_input.hpp>
#include <bv/client/host/host_shared.hpp>
#include <bv/client/host/host_video.hpp>
#include <bv/lan/agent_session.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace bv::client {

inline constexpr std::uint32_t host_end_reason = 1;

inline constexpr std::string_view capability_video = "video-h264/1";
inline constexpr std::string_view capability_input = "input/1";
inline constexpr std::string_view capability_cursor_shape = "cursor-shape/1";
inline constexpr std::string_view capability_cursor_position = "cursor-position/1";

struct ServeArgs {
    std::unique_ptr<lan::AdmittedSession> admitted;
    // Fired or dropped: the host ends the session.
    runtime::OneShot<std::monostate>::Receiver end_signal;
    std::shared_ptr<HostShared> shared;
    std::shared_ptr<ConnectionLog> connections;  // none: no lines
    bool input_allowed = true;
    std::optional<std::string> video_refusal;
    // The X server shown and injected into (as in DISPLAY; empty: the environment's).
    std::string x_display;
    runtime::Runtime* rt = &runtime::shared_runtime();
};

// Ends only after every task it started (video, input, feedback reader),
// also when it is cancelled; a cancelled task emits no closing event.
boost::asio::awaitable<void> serve_controller(ServeArgs args);

}  // namespace bv::client
