#pragma once
// What the host's screen media code shares with a session's streams: the
// input state of one admitted controller session and the last pointer
// position injected for it.

#include <bv/lan/video_stream.hpp>
#include <bv/net/input_format.hpp>
#include <bv/net/input_geometry.hpp>
#include <bv/net/rate_control.hpp>
#include <bv/net/video_format.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::lan {

// The geometry and its pixel arithmetic are shared with the injector.
using Rect = net::Rect;
using InputGeometry = net::InputGeometry;
using DesktopPoint = net::DesktopPoint;
using net::desktop_point;

struct InjectedPointer {
    DesktopPoint point;
    Instant at;  // monotonic instant of the injection
};

// One per admitted controller session, shared by the video loop and the
// input loop.
struct HostInputState {
    HostInputState(bool control_allowed, Instant now) : gate(net::new_input_gate(control_allowed, now)) {}

    std::mutex mutex;  // the input-state lock: geometry_known and geometry
    bool geometry_known = false;
    InputGeometry geometry;
    // Used by the input loop alone, so outside the lock.
    net::InputGate gate;

    // Written by the input loop, read by the video loop to tell the moves it
    // injected from those of the person at the host.
    std::mutex pointer_mutex;
    std::optional<InjectedPointer> last_injected;  // under pointer_mutex
};

// Called by the video loop once its source has started, and again when the
// shown display changes.
void set_input_geometry(HostInputState& state, const InputGeometry& geometry);
std::optional<InputGeometry> input_geometry(HostInputState& state);
std::optional<InjectedPointer> last_injected_pointer(HostInputState& state);
// Whether the host pointer at `point` is where injected input put it: any
// position within 100 ms of an injected move, later only within one pixel
// of it on both axes.
inline constexpr std::chrono::milliseconds pointer_echo_window{100};
bool is_pointer_echo(HostInputState& state, DesktopPoint point, Instant now);

// Records to inject with the geometry to inject them with.
struct Injection {
    std::vector<net::InputRecord> records;
    InputGeometry geometry;
    friend bool operator==(const Injection&, const Injection&) = default;
};

}  // namespace bv::lan
