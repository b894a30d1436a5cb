#pragma once
// Byte formats of a session's screen: video chunks and their reassembly on the
// controller, the host's ring of frames awaiting acknowledgement, the
// controller's feedback and the host's pointer messages. Independent of the
// transport that carries them.

#include <bv/base/bytes.hpp>
#include <bv/net/clock.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::net {

using base::Bytes;
using base::ByteView;

// VideoChunk: [frame id u32][flags u8][time stamp u64][payload].
inline constexpr std::size_t video_chunk_header_size = 13;
inline constexpr std::size_t max_video_chunk_payload = 61440;
inline constexpr std::size_t max_video_chunk_size = video_chunk_header_size + max_video_chunk_payload;
inline constexpr std::size_t max_video_frame_size = 8388608;
inline constexpr std::uint8_t chunk_key_frame = 0x01;  // on every chunk of a key frame
inline constexpr std::uint8_t chunk_last = 0x02;       // on the last chunk of a frame
// Pointer messages above this size do not fit a multiplexer channel's window,
// so the host skips them over TCP.
inline constexpr std::size_t max_pointer_message_over_mux = 262144;

// One chunk as it is written; the payload is borrowed from the frame.
struct VideoChunk {
    std::uint32_t frame_id = 0;
    std::uint8_t flags = 0;
    std::uint64_t timestamp = 0;  // microseconds on the host's video timeline
    ByteView payload;
};

// A whole encoded frame (H.264 access unit).
struct VideoFrame {
    Bytes payload;
    std::uint64_t timestamp = 0;
    std::uint32_t frame_id = 0;
    bool key_frame = false;
    friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

// A kind converts to its error, so `VideoError::StaleFrame` is one.
struct VideoError {
    enum class Kind { ChunkLength, ChunkFlags, StaleFrame, ChunkMismatch, FrameTooLarge, InvalidAck };
    using enum Kind;
    Kind kind;

    constexpr VideoError(Kind k) : kind(k) {}
    // "video chunk length out of range", "invalid video chunk flags", ...
    std::string_view display() const;
    friend bool operator==(const VideoError&, const VideoError&) = default;
};

// Exactly 13 + payload bytes.
Bytes encode_video_chunk(const VideoChunk& chunk);
// Payload slices of at most 61440 bytes in order; every chunk carries the key
// bit when key_frame is set, the last one also the last-chunk bit. An empty
// frame is one header-only chunk.
std::vector<Bytes> split_video_frame(ByteView frame, std::uint64_t timestamp, std::uint32_t frame_id,
                                     bool key_frame);

// Reassembly of one incoming video stream.
struct VideoReassembly {
    std::optional<VideoFrame> in_progress;
    std::optional<std::uint32_t> last_completed;
};

// A complete frame, nothing yet, or an error that leaves the state unchanged.
// Callers end the stream on any error.
std::expected<std::optional<VideoFrame>, VideoError> reassemble_video(VideoReassembly& state, ByteView chunk);

// Frames sent on one outgoing video stream and not yet acknowledged.
struct SentFrame {
    std::uint32_t frame_id = 0;
    Instant sent;
};
struct SentFrames {
    std::deque<SentFrame> entries;  // increasing frame ids
    std::uint32_t next_id = 0;
};

// Records a frame about to be sent and returns the id to put into its chunks.
std::uint32_t push_sent_frame(SentFrames& ring, Instant sent);
// The acknowledgement delay of frame `acked`; nothing when that frame was
// acknowledged or passed over before; InvalidAck for an id never handed out.
// Older entries are dropped unanswered.
std::expected<std::optional<std::chrono::nanoseconds>, VideoError> take_acked_frame(SentFrames& ring,
                                                                                    std::uint32_t acked,
                                                                                    Instant now);

// Controller to host, on the video path.
struct VideoFeedback {
    struct Decoded {
        std::uint32_t frame_id = 0;
        friend bool operator==(const Decoded&, const Decoded&) = default;
    };
    struct DecodeFailed {
        friend bool operator==(const DecodeFailed&, const DecodeFailed&) = default;
    };
    struct NextDisplay {
        friend bool operator==(const NextDisplay&, const NextDisplay&) = default;
    };
    std::variant<Decoded, DecodeFailed, NextDisplay> value;
    friend bool operator==(const VideoFeedback&, const VideoFeedback&) = default;
};

Bytes encode_video_feedback(const VideoFeedback& feedback);
// Nothing when the bytes are not exactly one feedback message.
std::optional<VideoFeedback> parse_video_feedback(ByteView bytes);
// Total message size for a stream reader that has read the first byte: 5 for
// Decoded, 1 for the others; nothing for an unknown type.
std::optional<std::size_t> video_feedback_size(std::uint8_t first_byte);

// Host to controller: the pointer's shape, hiding and position.
struct PointerMessage {
    struct Shape {
        std::uint16_t hot_x = 0;
        std::uint16_t hot_y = 0;
        std::uint16_t width = 0;   // 1 to 256
        std::uint16_t height = 0;  // 1 to 256
        Bytes pixels;              // width x height RGBA, rows top to bottom
        friend bool operator==(const Shape&, const Shape&) = default;
    };
    struct Hidden {
        friend bool operator==(const Hidden&, const Hidden&) = default;
    };
    struct Position {
        std::uint16_t x = 0;  // pixels of the video frame
        std::uint16_t y = 0;
        friend bool operator==(const Position&, const Position&) = default;
    };
    std::variant<Shape, Hidden, Position> value;
    friend bool operator==(const PointerMessage&, const PointerMessage&) = default;
};

inline constexpr std::uint16_t max_pointer_side = 256;

struct PointerError {
    enum class Kind { ShapeSize, HotSpot, PixelLength };
    using enum Kind;
    Kind kind;

    constexpr PointerError(Kind k) : kind(k) {}
    // "pointer shape size out of range", "pointer hot spot outside its
    // shape", "pointer pixel buffer does not match its size".
    std::string_view display() const;
    friend bool operator==(const PointerError&, const PointerError&) = default;
};

// A Shape outside its rules is refused and must not be sent.
std::expected<Bytes, PointerError> encode_pointer_message(const PointerMessage& message);

}  // namespace bv::net
