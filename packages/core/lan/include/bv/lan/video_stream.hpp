#pragma once
// The media flows of a running session besides its control messages. Over
// QUIC each flow has its own bidirectional stream whose first byte names its
// kind; over TCP each uses a fixed channel of the session pump:
//
//   video   host -> controller  QUIC [len u32][VideoChunk]...   TCP channel 3, one chunk a message
//           controller -> host  QUIC feedback back to back       TCP channel 3, one feedback a message
//   cursor  host -> controller  QUIC [len u32][PointerMessage]... TCP channel 7
//   input   controller -> host  QUIC [len u16][InputBatch]...    TCP channel 1
//
// Every QUIC write has 10 s to finish. The flows are opened and taken from
// a session through direct_flow.hpp.

#include <bv/base/bytes.hpp>
#include <bv/net/video_format.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/session_pump.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::lan {

using base::Bytes;
using base::ByteView;
using net::Instant;

inline constexpr std::chrono::seconds stream_write_limit{10};
// A new QUIC stream has this long to open.
inline constexpr std::chrono::seconds stream_open_limit{30};
inline constexpr std::size_t feedback_queue_size = 16;
// Send priorities: input goes before video and cursor data.
inline constexpr int video_stream_priority = -1;
inline constexpr int cursor_stream_priority = -1;
inline constexpr int input_stream_priority = 1;
// A stream of the session that failed is reset with this code.
inline constexpr std::uint64_t failed_stream_code = 1;

struct StreamError {
    enum class Kind {
        Busy,      // a frame is still being written, or the ring of unacknowledged frames is full
        Failed,    // an earlier frame failed; the video flow has ended
        TimedOut,  // a write did not finish within 10 s
        Stream,    // the QUIC stream or connection failed
        Ended,     // the TCP session has ended
        TooLarge,  // the item breaks a size limit of its format and was not sent
        BadShape,  // a pointer shape outside its rules, not sent
    };
    using enum Kind;
    Kind kind;

    constexpr StreamError(Kind k) : kind(k) {}
    // "a frame is being sent or too many frames await acknowledgement", ...
    std::string_view display() const;
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

// The sending side of one flow: a QUIC stream's sending half, or the TCP
// session pump's shared state (each flow has its fixed channel), which
// outlives the pump: a flow sent on after the session ended finds it ended.
using FlowSender = std::variant<session::quic::SendStream, std::shared_ptr<session::PumpShared>>;
// The receiving side of one flow: a QUIC stream's receiving half, or the
// listener of the flow's channel.
using FlowIncoming = std::variant<session::quic::RecvStream, session::PumpListener>;

// ---------------------------------------------------------------------------
// Opening a QUIC stream of a kind: 30 s to open it, then 10 s to write the
// kind byte as its first byte. The caller treats a failure as the end of
// that flow.

boost::asio::awaitable<std::expected<session::quic::BiStream, StreamError>> open_video_stream(session::quic::Connection connection);
boost::asio::awaitable<std::expected<session::quic::BiStream, StreamError>> open_cursor_stream(session::quic::Connection connection);
boost::asio::awaitable<std::expected<session::quic::BiStream, StreamError>> open_input_stream(session::quic::Connection connection);

// ---------------------------------------------------------------------------
// Video, host side.

struct EncodedFrame {
    Bytes data;  // one H.264 access unit
    bool key_frame = false;
    std::uint64_t timestamp = 0;  // microseconds on the host's video timeline
};

// One session's video sender. Frames are written one at a time; after a
// frame failed it refuses every later one.
class VideoSender {
public:
    // ring_limit: frames sent and not yet acknowledged that the ring may hold.
    VideoSender(FlowSender transport, std::size_t ring_limit);
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    // Room for another frame in the ring.
    bool has_room() const;
    bool is_sending() const { return sending_.load(); }
    // take_acked_frame on the ring.
    std::expected<std::optional<std::chrono::nanoseconds>, net::VideoError> acknowledge(std::uint32_t frame_id,
                                                                                        Instant now);
    // A copy of the ring.
    net::SentFrames ring() const;

private:
    friend boost::asio::awaitable<std::expected<std::uint32_t, StreamError>> send_video_frame(VideoSender&, const EncodedFrame&);

    FlowSender transport_;
    const std::size_t ring_limit_;
    std::atomic<bool> sending_{false};
    std::atomic<bool> failed_{false};
    mutable std::mutex ring_mutex_;
    net::SentFrames ring_;  // under ring_mutex_
};

// The frame id used, or the failure. Refused at once, with nothing sent,
// while a frame is being written or the ring is full (Busy), and after a
// failed frame (Failed). A failed QUIC write resets the video stream with
// code 1.
boost::asio::awaitable<std::expected<std::uint32_t, StreamError>> send_video_frame(VideoSender& sender, const EncodedFrame& frame);

// The end of the controller's feedback: the stream ended or failed, or sent
// something that is not a feedback message.
struct FeedbackEnd {
    friend bool operator==(FeedbackEnd, FeedbackEnd) = default;
};
using FeedbackValue = std::variant<net::VideoFeedback, FeedbackEnd>;
using FeedbackQueue = runtime::BoundedQueue<FeedbackValue>;

// Splits the controller's feedback byte stream into values: each message's
// size follows from its type byte (5, 1, 1). The first byte that is not a
// type ends the stream.
struct FeedbackStream {
    Bytes pending;  // the start of a message
    bool ended = false;
};
// The values completed by `bytes`, then FeedbackEnd once a bad type byte was
// seen; nothing more after that.
std::vector<FeedbackValue> feed_feedback_stream(FeedbackStream& stream, ByteView bytes);

// The receiving end of a feedback reader's queue. Dropping it stops the
// reader, which releases what it reads from.
class FeedbackReceiver {
public:
    FeedbackReceiver(std::shared_ptr<FeedbackQueue> queue, session::PumpTask reader)
        : queue_(std::move(queue)), reader_(std::move(reader)) {}
    FeedbackReceiver(FeedbackReceiver&&) noexcept = default;
    FeedbackReceiver& operator=(FeedbackReceiver&& other) noexcept;
    ~FeedbackReceiver() { release(); }

    // The next value; FeedbackEnd at the end (and on every call after it).
    boost::asio::awaitable<FeedbackValue> receive();
    // Closed once the reader has ended, for an owner that must outlive it.
    std::shared_ptr<runtime::BoundedQueue<std::monostate>> reader_end() const { return reader_.finished; }

private:
    void release();
    std::shared_ptr<FeedbackQueue> queue_;
    session::PumpTask reader_;
};

// QUIC: reads feedback from the video stream's receiving half until the
// end marker, which it queues last.
FeedbackReceiver spawn_stream_reader(session::quic::RecvStream stream, const boost::asio::any_io_executor& executor);
// TCP: each channel-3 message is one feedback message.
FeedbackReceiver spawn_feedback_reader(session::PumpListener channel, const boost::asio::any_io_executor& executor);

// Writes one pointer message on the cursor flow. A shape outside its rules
// is BadShape; over TCP a message above 262144 bytes (a channel's window)
// is TooLarge. Neither sends anything.
boost::asio::awaitable<std::expected<void, StreamError>> send_pointer_message(FlowSender& cursor, const net::PointerMessage& message);

// ---------------------------------------------------------------------------
// Video, controller side.

// encode_video_feedback, written on the video stream (QUIC) or as one
// channel-3 message (TCP).
boost::asio::awaitable<std::expected<void, StreamError>> send_feedback(FlowSender& video, const net::VideoFeedback& feedback);

// The next chunk as sent; nothing when the flow ended, failed, or announced
// a chunk longer than any chunk can be.
boost::asio::awaitable<std::optional<Bytes>> read_video_chunk(FlowIncoming& video);

}  // namespace bv::lan
