#include <bv/lan/video_stream.hpp>

#include "flow_io.hpp"

#include <bv/net/mux.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic_control.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace bv::lan {

namespace asio = boost::asio;
namespace quic = session::quic;
using asio::awaitable;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Feedback messages are at most 5 bytes; a read takes what has arrived.
constexpr std::size_t feedback_read_size = 256;

}  // namespace

std::string_view StreamError::display() const {
    switch (kind) {
        case StreamError::Busy: return "a frame is being sent or too many frames await acknowledgement";
        case StreamError::Failed: return "an earlier frame failed";
        case StreamError::TimedOut: return "the write took longer than 10 s";
        case StreamError::Stream: return "the stream failed";
        case StreamError::Ended: return "the session has ended";
        case StreamError::TooLarge: return "too large to send";
        case StreamError::BadShape: return "pointer shape out of range";
    }
    return "stream error";
}

// ---------------------------------------------------------------------------

VideoSender::VideoSender(FlowSender transport, std::size_t ring_limit)
    : transport_(std::move(transport)), ring_limit_(ring_limit) {}

bool VideoSender::has_room() const {
    std::lock_guard lock(ring_mutex_);
    return ring_.entries.size() < ring_limit_;
}

std::expected<std::optional<std::chrono::nanoseconds>, net::VideoError> VideoSender::acknowledge(std::uint32_t frame_id,
                                                                                                Instant now) {
    std::lock_guard lock(ring_mutex_);
    return net::take_acked_frame(ring_, frame_id, now);
}

net::SentFrames VideoSender::ring() const {
    std::lock_guard lock(ring_mutex_);
    return ring_;
}

awaitable<std::expected<std::uint32_t, StreamError>> send_video_frame(VideoSender& sender, const EncodedFrame& frame) {
    if (sender.sending_.exchange(true)) co_return std::unexpected(sender.failed_ ? StreamError::Failed : StreamError::Busy);
    std::uint32_t id = 0;
    {
        std::lock_guard lock(sender.ring_mutex_);
        if (sender.ring_.entries.size() >= sender.ring_limit_) {
            sender.sending_ = false;
            co_return std::unexpected(StreamError::Busy);
        }
        id = net::push_sent_frame(sender.ring_, std::chrono::steady_clock::now());
    }
    auto chunks = net::split_video_frame(frame.data, frame.timestamp, id, frame.key_frame);

    auto sent = co_await detail::write_video_chunks(sender.transport_, std::move(chunks));
    if (!sent) {
        // The flag stays set: a failed frame ends the video flow.
        sender.failed_ = true;
        co_return std::unexpected(sent.error());
    }
    sender.sending_ = false;
    co_return id;
}

// ---------------------------------------------------------------------------

std::vector<FeedbackValue> feed_feedback_stream(FeedbackStream& stream, ByteView bytes) {
    std::vector<FeedbackValue> values;
    std::size_t at = 0;
    while (!stream.ended && at < bytes.size()) {
        const auto size = net::video_feedback_size(stream.pending.empty() ? bytes[at] : stream.pending.front());
        if (!size) {
            stream.ended = true;
            values.emplace_back(FeedbackEnd{});
            break;
        }
        const auto take = std::min(*size - stream.pending.size(), bytes.size() - at);
        stream.pending.insert(stream.pending.end(), bytes.begin() + std::ptrdiff_t(at),
                              bytes.begin() + std::ptrdiff_t(at + take));
        at += take;
        if (stream.pending.size() < *size) break;
        auto value = net::parse_video_feedback(stream.pending);
        stream.pending.clear();
        if (!value) {
            stream.ended = true;
            values.emplace_back(FeedbackEnd{});
            break;
        }
        values.emplace_back(std::move(*value));
    }
    return values;
}

FeedbackReceiver& FeedbackReceiver::operator=(FeedbackReceiver&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
        reader_ = std::move(other.reader_);
    }
    return *this;
}

void FeedbackReceiver::release() {
    if (queue_) queue_->discard();
    queue_.reset();
    reader_.stop();
    reader_ = {};
}

awaitable<FeedbackValue> FeedbackReceiver::receive() {
    if (!queue_) co_return FeedbackEnd{};
    auto queue = queue_;
    auto [ec, value] = co_await queue->receive(tuple_awaitable);
    if (ec || !value) co_return FeedbackEnd{};
    co_return std::move(*value);
}

namespace {

// Queues the values in order; false once the end marker went in or the
// receiver is gone.
awaitable<bool> queue_feedback(FeedbackQueue& queue, std::vector<FeedbackValue> values) {
    for (auto& value : values) {
        const bool end = std::holds_alternative<FeedbackEnd>(value);
        auto [ec, accepted] = co_await queue.send(std::move(value), tuple_awaitable);
        if (ec || !accepted) co_return false;
        if (end) {
            queue.close();
            co_return false;
        }
    }
    co_return true;
}

awaitable<void> read_feedback_quic(quic::RecvStream stream, std::shared_ptr<FeedbackQueue> queue) {
    FeedbackStream decoder;
    for (;;) {
        auto read = co_await stream.read_some(feedback_read_size);
        std::vector<FeedbackValue> values;
        if (!read || read->empty())
            values.emplace_back(FeedbackEnd{});
        else
            values = feed_feedback_stream(decoder, *read);
        if (!co_await queue_feedback(*queue, std::move(values))) co_return;
    }
}

awaitable<void> read_feedback_tcp(session::PumpListener channel, std::shared_ptr<FeedbackQueue> queue) {
    for (;;) {
        auto message = co_await channel.receive();
        std::optional<net::VideoFeedback> value;
        if (message) value = net::parse_video_feedback(*message);
        std::vector<FeedbackValue> values;
        if (value)
            values.emplace_back(std::move(*value));
        else
            values.emplace_back(FeedbackEnd{});
        if (!co_await queue_feedback(*queue, std::move(values))) co_return;
    }
}

}  // namespace

FeedbackReceiver spawn_stream_reader(quic::RecvStream stream, const asio::any_io_executor& executor) {
    auto queue = std::make_shared<FeedbackQueue>(executor, feedback_queue_size);
    auto reader = session::spawn_stoppable(executor, read_feedback_quic(std::move(stream), queue));
    return FeedbackReceiver(std::move(queue), std::move(reader));
}

FeedbackReceiver spawn_feedback_reader(session::PumpListener channel, const asio::any_io_executor& executor) {
    auto queue = std::make_shared<FeedbackQueue>(executor, feedback_queue_size);
    auto reader = session::spawn_stoppable(executor, read_feedback_tcp(std::move(channel), queue));
    return FeedbackReceiver(std::move(queue), std::move(reader));
}

}  // namespace bv::lan
