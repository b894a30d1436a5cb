#pragma once
// What the host's screen media code shares with a session's streams: the
// input state of one admitted controller session, the last pointer position
// injected for it, the hooks through which the capture/encoder side and the
// input injector take part, and the two loops of a session: the video loop
// (frames and pointer messages out, feedback in) and the input loop.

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

// Records to inject with the geometry to inject them with.
struct Injection {
    std::vector<net::InputRecord> records;
    InputGeometry geometry;
    friend bool operator==(const Injection&, const Injection&) = default;
};

// ---------------------------------------------------------------------------
// Hooks of the screen media code.

// What the video source hands the video loop next.
using VideoItem = std::variant<EncodedFrame, net::PointerMessage, InputGeometry>;

// The capture and encoder side of one session. The video loop calls the
// members from its own strand, never two at once; the others may be called
// while next() waits.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    // The next encoded frame, pointer message or geometry (once the source
    // has started and whenever the display changes); nothing at its end.
    virtual boost::asio::awaitable<std::optional<VideoItem>> next() = 0;
    // The controller could not decode a frame: make the next one a key frame.
    virtual void request_key_frame() = 0;
    // The controller asks for the next display.
    virtual void next_display() = 0;
    // The rate controller committed a bitrate (kbit/s) for the encoder.
    virtual void set_bitrate(std::uint32_t kbps) = 0;
    // A frame was acknowledged after `delay`.
    virtual void frame_acknowledged(std::uint32_t frame_id, std::chrono::nanoseconds delay) {
        (void)frame_id;
        (void)delay;
    }
};

// Injects input into the host's desktop.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual void inject(std::span<const net::InputRecord> records, const InputGeometry& geometry) = 0;
};

// ---------------------------------------------------------------------------
// The loops.

// The rate controller of a session's video starts here and stays between
// the bounds (kbit/s).
inline constexpr std::uint32_t video_initial_kbps = 8000;
inline constexpr std::uint32_t video_min_kbps = 500;
inline constexpr std::uint32_t video_max_kbps = 12000;
inline constexpr std::chrono::milliseconds rate_update_interval{100};

enum class VideoLoopEnd {
    SourceEnded,
    SendFailed,     // a frame could not be sent: the video flow has ended
    FeedbackEnded,  // the ring is full and no acknowledgement can come any more
};
std::string_view display(VideoLoopEnd end);

struct VideoLoopResult {
    VideoLoopEnd end = VideoLoopEnd::SourceEnded;
    std::optional<StreamError> error;  // SendFailed
    std::uint32_t frames_sent = 0;
    std::uint32_t frames_acked = 0;  // acknowledgements that gave a delay sample
    net::SentFrames ring;            // as the loop left it
    net::RateController rate;        // as the loop left it
};

struct VideoFlows {
    FlowSender video;
    std::optional<FlowSender> cursor;  // pointer messages are dropped without one
    FeedbackReceiver feedback;         // spawn_stream_reader or spawn_feedback_reader
};

// The host's video loop for one session: creates the VideoSender with the
// ring limit, offers every frame of the source to send_video_frame (ending
// on the first failure), writes pointer messages on the cursor flow, hands
// geometry to the input state, and feeds acknowledgements into the ring and
// the rate controller. While the ring is full it takes no frame and counts
// the time as blocked. Runs its parts on the caller's executor, which must
// be a strand (as every task of Runtime::spawn has).
boost::asio::awaitable<VideoLoopResult> send_video(VideoFlows flows, std::size_t ring_limit, VideoSource& source,
                                                   HostInputState& input);

enum class InputLoopEnd {
    Ended,          // the controller's input flow ended
    TooManyEvents,  // "too many input events: stopped"
    BadBatch,       // a batch that does not decode, or a length over 1024
};
std::string_view display(InputLoopEnd end);

// The host's input loop for one session: reads each batch, decodes it,
// passes it through apply_input_batch and injects what comes back; when the
// flow ends, or input is stopped, injects release_held_input.
boost::asio::awaitable<InputLoopEnd> receive_input(session::InputSource source, HostInputState& input,
                                                   InputInjector& injector);

}  // namespace bv::lan
