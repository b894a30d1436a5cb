#include <algorithm>
#include <bv/net/video_format.hpp>

namespace bv::net {

using base::get_be;
using base::put_be;

std::string_view VideoError::display() const {
    switch (kind) {
        case VideoError::ChunkLength: return "video chunk length out of range";
        case VideoError::ChunkFlags: return "invalid video chunk flags";
        case VideoError::StaleFrame: return "stale video frame";
        case VideoError::ChunkMismatch: return "video chunk does not continue its frame";
        case VideoError::FrameTooLarge: return "video frame too large";
        case VideoError::InvalidAck: return "acknowledgement of a frame never sent";
    }
    return "unknown video error";
}

std::string_view PointerError::display() const {
    switch (kind) {
        case PointerError::ShapeSize: return "pointer shape size out of range";
        case PointerError::HotSpot: return "pointer hot spot outside its shape";
        case PointerError::PixelLength: return "pointer pixel buffer does not match its size";
    }
    return "unknown pointer error";
}

Bytes encode_video_chunk(const VideoChunk& chunk) {
    Bytes out;
    out.reserve(video_chunk_header_size + chunk.payload.size());
    put_be(out, chunk.frame_id);
    out.push_back(chunk.flags);
    put_be(out, chunk.timestamp);
    base::append(out, chunk.payload);
    return out;
}

std::vector<Bytes> split_video_frame(ByteView frame, std::uint64_t timestamp, std::uint32_t frame_id,
                                     bool key_frame) {
    const std::uint8_t key = key_frame ? chunk_key_frame : 0;
    std::vector<Bytes> chunks;
    chunks.reserve(frame.size() / max_video_chunk_payload + 1);
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min(max_video_chunk_payload, frame.size() - offset);
        const bool last = offset + n == frame.size();
        chunks.push_back(encode_video_chunk({.frame_id = frame_id,
                                             .flags = std::uint8_t(key | (last ? chunk_last : 0)),
                                             .timestamp = timestamp,
                                             .payload = frame.subspan(offset, n)}));
        offset += n;
    } while (offset < frame.size());
    return chunks;
}

std::expected<std::optional<VideoFrame>, VideoError> reassemble_video(VideoReassembly& state,
                                                                      ByteView chunk) {
    if (chunk.size() < video_chunk_header_size || chunk.size() > max_video_chunk_size)
        return std::unexpected(VideoError::ChunkLength);
    const std::uint8_t flags = chunk[4];
    if (flags > (chunk_key_frame | chunk_last)) return std::unexpected(VideoError::ChunkFlags);
    const auto frame_id = get_be<std::uint32_t>(chunk);
    const auto timestamp = get_be<std::uint64_t>(chunk.subspan(5));
    const bool key_frame = (flags & chunk_key_frame) != 0;
    const ByteView payload = chunk.subspan(video_chunk_header_size);

    // Every check comes before any change, so an error leaves the state as it was.
    if (!state.in_progress) {
        if (state.last_completed && frame_id <= *state.last_completed)
            return std::unexpected(VideoError::StaleFrame);
        // A single chunk cannot exceed the frame limit, so starting a frame
        // here cannot be followed by FrameTooLarge.
        state.in_progress =
            VideoFrame{.payload = {}, .timestamp = timestamp, .frame_id = frame_id, .key_frame = key_frame};
    } else {
        const VideoFrame& frame = *state.in_progress;
        if (frame.frame_id != frame_id || frame.key_frame != key_frame || frame.timestamp != timestamp)
            return std::unexpected(VideoError::ChunkMismatch);
        if (frame.payload.size() + payload.size() > max_video_frame_size)
            return std::unexpected(VideoError::FrameTooLarge);
    }

    base::append(state.in_progress->payload, payload);
    if ((flags & chunk_last) == 0) return std::optional<VideoFrame>{};
    state.last_completed = frame_id;
    std::optional<VideoFrame> done = std::move(state.in_progress);
    state.in_progress.reset();
    return done;
}

std::uint32_t push_sent_frame(SentFrames& ring, Instant sent) {
    const std::uint32_t id = ring.next_id++;
    ring.entries.push_back({.frame_id = id, .sent = sent});
    return id;
}

std::expected<std::optional<std::chrono::nanoseconds>, VideoError> take_acked_frame(SentFrames& ring,
                                                                                    std::uint32_t acked,
                                                                                    Instant now) {
    if (acked >= ring.next_id) return std::unexpected(VideoError::InvalidAck);
    std::optional<std::chrono::nanoseconds> delay;
    while (!ring.entries.empty() && ring.entries.front().frame_id <= acked) {
        const SentFrame entry = ring.entries.front();
        ring.entries.pop_front();
        if (entry.frame_id == acked)
            delay = std::max(std::chrono::nanoseconds::zero(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.sent));
    }
    return delay;
}

namespace {
constexpr std::uint8_t feedback_decoded = 1;
constexpr std::uint8_t feedback_decode_failed = 2;
constexpr std::uint8_t feedback_next_display = 3;

constexpr std::uint8_t pointer_shape = 1;
constexpr std::uint8_t pointer_hidden = 2;
constexpr std::uint8_t pointer_position = 3;

template <typename... F>
struct Overload : F... {
    using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;
}  // namespace

Bytes encode_video_feedback(const VideoFeedback& feedback) {
    return std::visit(
        Overload{[](const VideoFeedback::Decoded& d) {
                     Bytes out{feedback_decoded};
                     put_be(out, d.frame_id);
                     return out;
                 },
                 [](const VideoFeedback::DecodeFailed&) { return Bytes{feedback_decode_failed}; },
                 [](const VideoFeedback::NextDisplay&) { return Bytes{feedback_next_display}; }},
        feedback.value);
}

std::optional<std::size_t> video_feedback_size(std::uint8_t first_byte) {
    switch (first_byte) {
        case feedback_decoded: return 5;
        case feedback_decode_failed:
        case feedback_next_display: return 1;
        default: return std::nullopt;
    }
}

std::optional<VideoFeedback> parse_video_feedback(ByteView bytes) {
    if (bytes.empty() || video_feedback_size(bytes[0]) != bytes.size()) return std::nullopt;
    switch (bytes[0]) {
        case feedback_decoded:
            return VideoFeedback{VideoFeedback::Decoded{get_be<std::uint32_t>(bytes.subspan(1))}};
        case feedback_decode_failed: return VideoFeedback{VideoFeedback::DecodeFailed{}};
        default: return VideoFeedback{VideoFeedback::NextDisplay{}};
    }
}

std::expected<Bytes, PointerError> encode_pointer_message(const PointerMessage& message) {
    return std::visit(Overload{[](const PointerMessage::Shape& s) -> std::expected<Bytes, PointerError> {
                                   if (s.width < 1 || s.width > max_pointer_side || s.height < 1 ||
                                       s.height > max_pointer_side)
                                       return std::unexpected(PointerError::ShapeSize);
                                   if (s.hot_x >= s.width || s.hot_y >= s.height)
                                       return std::unexpected(PointerError::HotSpot);
                                   if (s.pixels.size() != std::size_t(s.width) * s.height * 4)
                                       return std::unexpected(PointerError::PixelLength);
                                   Bytes out;
                                   out.reserve(9 + s.pixels.size());
                                   out.push_back(pointer_shape);
                                   put_be(out, s.hot_x);
                                   put_be(out, s.hot_y);
                                   put_be(out, s.width);
                                   put_be(out, s.height);
                                   base::append(out, s.pixels);
                                   return out;
                               },
                               [](const PointerMessage::Hidden&) -> std::expected<Bytes, PointerError> {
                                   return Bytes{pointer_hidden};
                               },
                               [](const PointerMessage::Position& p) -> std::expected<Bytes, PointerError> {
                                   Bytes out{pointer_position};
                                   put_be(out, p.x);
                                   put_be(out, p.y);
                                   return out;
                               }},
                      message.value);
}

}  // namespace bv::net
