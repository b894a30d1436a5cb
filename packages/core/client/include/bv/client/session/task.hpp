#pragma once
// One controller session on the core runtime: its queues, its end signal
// and its Screen, the session task that connects and then runs control,
// video and the watch, and the watcher that turns a crash of the task into
// a "failed" event. The end signal is watched in every step: it cuts the
// connect short, and once a session exists it is ended with End and an
// orderly close.

#include <bv/client/session/connect.hpp>
#include <bv/client/session/event.hpp>
#include <bv/client/session/input.hpp>
#include <bv/client/session/request.hpp>
#include <bv/media/screen.hpp>
#include <bv/runtime/poll_queue.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::client {

namespace session_text {
inline constexpr std::string_view stopped = "Stopped.";
inline constexpr std::string_view internal_error =
    "Belvantor stopped this connection on an internal error. Please try again, and tell us if it happens again.";
inline constexpr std::string_view no_screen = "The other computer does not send its screen (its agent runs without video).";
inline constexpr std::string_view view_only = "The other computer shares its screen without control (view only).";
inline constexpr std::string_view you_ended = "You ended the session.";
inline constexpr std::string_view they_ended = "The other computer ended the session.";
std::string control_failed(std::uint32_t code);
std::string no_video(std::uint32_t code);
std::string lost(std::uint32_t code);
}  // namespace session_text

// The capability words the controller looks for.
inline constexpr std::string_view video_capability = "video-h264/1";
inline constexpr std::string_view input_capability = "input/1";
// The reason of the End this side sends.
inline constexpr std::uint32_t end_reason_you = 1;

// What the session task does once a session is open, decided from the
// request and the agent's words alone.
struct SessionSetup {
    enum class Control : std::uint8_t { None, ViewOnly, Open };
    bool video = false;         // take the video stream
    Control control = Control::None;
    std::optional<std::string> status;  // said before anything starts
    friend bool operator==(const SessionSetup&, const SessionSetup&) = default;
};
SessionSetup plan_setup(const SessionRequest& request, std::span<const std::string> capabilities);

// The final event of a watched session's end.
session_event::Ended ended_event(const session::SessionEnded& end);

// The session's events, in the order they were put in; unbounded. The
// senders hold it weakly, so events put after the session was freed are
// dropped.
using SessionEventQueue = runtime::PollQueue<SessionEvent>;
SessionEventSink event_sink(const std::shared_ptr<SessionEventQueue>& queue);

using EndSignal = runtime::OneShot<std::monostate>;

// What the exported interface keeps of one session. Dropping it drops the
// event queue (later events are lost), the Screen reference, the end signal
// (which ends the session when it was not fired) and closes the input queue.
struct SessionEntry {
    SessionEntry(EndSignal::Sender end, std::shared_ptr<SessionEventQueue> events, media::ScreenRef screen,
                 std::shared_ptr<InputQueue> input)
        : input(std::move(input)), screen(std::move(screen)), events(std::move(events)), end(std::move(end)) {}
    SessionEntry(SessionEntry&&) noexcept = default;
    SessionEntry& operator=(SessionEntry&&) noexcept = default;
    ~SessionEntry() {
        events.reset();
        screen.reset();
        end.reset();
        if (input) input->close();
    }

    // Fires the end signal once; later calls do nothing.
    void fire_end() {
        if (end) end->send(std::monostate{});
        end.reset();
    }

    // (declared in reverse order of dropping)
    std::shared_ptr<InputQueue> input;
    media::ScreenRef screen;
    std::shared_ptr<SessionEventQueue> events;
    std::optional<EndSignal::Sender> end;
};

// What the session task is given.
struct SessionTaskArgs {
    SessionRequest request;
    SessionEventSink events;
    EndSignal::Receiver end;
    media::ScreenRef screen;
    std::shared_ptr<InputQueue> input;
    ConnectOptions options;
    runtime::Runtime* rt = nullptr;
};

// The session task: connect, video check, control, video, watch, end.
boost::asio::awaitable<void> run_controller_session(SessionTaskArgs args);

// Runs `task` on its own strand of `rt`; when it ends by an exception,
// queues the internal-error "failed" on `events`.
void watch_session(runtime::Runtime& rt, boost::asio::awaitable<void> task, SessionEventSink events);

// Builds the queues, the end signal and an empty Screen, spawns the task
// and its watcher on `rt` and gives the entry. It cannot fail.
SessionEntry start_session(SessionRequest request, runtime::Runtime& rt, ConnectOptions options = {});

}  // namespace bv::client
