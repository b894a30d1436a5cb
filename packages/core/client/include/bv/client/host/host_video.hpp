#pragma once
// The host's video task for one served controller: it runs the session's
// video source, grants it a frame credit for every frame that leaves the
// ring of unacknowledged ones (three at the start), sends each frame, reads
// the controller's feedback, feeds the rate controller and hands the
// committed bitrate to the encoder, sends the pointer's shape and position,
// stores where the picture lies on the desktop for the input task, and
// writes its lines ("video     ...") to "host.log" through the log callback.

#include <bv/lan/host_input.hpp>
#include <bv/lan/video_stream.hpp>
#include <bv/net/video_format.hpp>
#include <bv/runtime/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::client {

using LogFn = std::function<void(std::string_view)>;

inline constexpr std::uint32_t video_frames_in_flight = 3;
// The rate controller starts here and stays between the bounds (kbit/s).
inline constexpr std::uint32_t video_initial_kbps = 8000;
inline constexpr std::uint32_t video_min_kbps = 500;
inline constexpr std::uint32_t video_max_kbps = 12000;
inline constexpr std::size_t video_event_queue_size = 8;
inline constexpr std::chrono::milliseconds pointer_tick{50};
inline constexpr std::chrono::milliseconds rate_tick{100};
inline constexpr std::chrono::seconds video_stats_interval{5};

// The host pointer as the pointer tick reads it.
class CursorWatch {
public:
    virtual ~CursorWatch() = default;
    // A changed shape (or hidden) since the last call; the first call
    // always gives the current one.
    virtual std::optional<net::PointerMessage> changed_shape() = 0;
    // The pointer's desktop position, when it can be read.
    virtual std::optional<lan::DesktopPoint> position() = 0;
};

struct HostVideoArgs {
    std::unique_ptr<lan::VideoSender> sender;  // its ring limit is the frames in flight
    std::optional<lan::FeedbackReceiver> feedback;  // none: the feedback has ended
    std::optional<lan::FlowSender> pointer;  // none: no pointer messages
    unsigned display = 0;
    std::uint32_t fps = 60;
    bool send_positions = false;
    std::shared_ptr<lan::HostInputState> shared;
    LogFn log;
    // The X server shown (as in DISPLAY; empty: the environment's).
    std::string x_display;
    // Reads the pointer; none: pointer ticks send nothing.
    std::shared_ptr<CursorWatch> cursor;
    // Whose blocking pool joins the source thread.
    runtime::Runtime* rt = &runtime::shared_runtime();
};

// The task body. It ends by itself with one closing line; when it is
// cancelled no line is written. Either way it ends only once its source
// threads have been stopped and joined on the blocking pool.
boost::asio::awaitable<void> send_video(HostVideoArgs args);

// "p50 {} / p95 {} / max {} ms (n={})" or "no data"; sorts the values.
std::string format_latency_summary(std::vector<double>& values);

// The index of the value at fraction q of n sorted values (nearest, halves
// away from zero).
std::size_t latency_index(double q, std::size_t n);

// A desktop position as frame pixels of the geometry's monitor; nothing
// outside the monitor or for an empty frame.
std::optional<net::PointerMessage::Position> frame_position(const lan::InputGeometry& geometry,
                                                            lan::DesktopPoint point);

}  // namespace bv::client
