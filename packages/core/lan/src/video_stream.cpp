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

using detail::send_on_pump;
using detail::write_quic_timed;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Feedback messages are at most 5 bytes; a read takes what has arrived.
constexpr std::size_t feedback_read_size = 256;

awaitable<std::expected<quic::BiStream, StreamError>> open_kind(quic::Connection connection, session::StreamKind kind,
                                                                int priority) {
    auto opening = [](quic::Connection c, std::uint8_t kind_byte,
                      int send_priority) -> awaitable<std::expected<quic::BiStream, StreamError>> {
        auto stream = co_await c.open_bi();
        if (!stream) co_return std::unexpected(StreamError::Stream);
        stream->send.set_priority(send_priority);
        const std::array<std::uint8_t, 1> first{kind_byte};
        if (!co_await stream->send.write_all(first)) co_return std::unexpected(StreamError::Stream);
        co_return std::move(*stream);
    }(std::move(connection), static_cast<std::uint8_t>(kind), priority);
    auto opened = co_await runtime::with_timeout(stream_write_limit, std::move(opening));
    if (!opened) co_return std::unexpected(StreamError::TimedOut);
    co_return std::move(*opened);
}

}  // namespace

awaitable<std::expected<void, StreamError>> detail::write_quic_timed(quic::SendStream& stream, ByteView bytes) {
    auto write = stream.write_all(bytes);
    auto written = co_await runtime::with_timeout(stream_write_limit, std::move(write));
    if (!written) co_return std::unexpected(StreamError::TimedOut);
    if (!*written) co_return std::unexpected(StreamError::Stream);
    co_return std::expected<void, StreamError>{};
}

std::expected<void, StreamError> detail::send_on_pump(session::SessionPump& pump, std::uint8_t channel, Bytes bytes) {
    if (!session::send_on_channel(pump, channel, std::move(bytes))) return std::unexpected(StreamError::Ended);
    return {};
}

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

awaitable<std::expected<quic::BiStream, StreamError>> open_video_stream(quic::Connection connection) {
    return open_kind(std::move(connection), session::StreamKind::Video, video_stream_priority);
}
awaitable<std::expected<quic::BiStream, StreamError>> open_cursor_stream(quic::Connection connection) {
    return open_kind(std::move(connection), session::StreamKind::Cursor, cursor_stream_priority);
}
awaitable<std::expected<quic::BiStream, StreamError>> open_input_stream(quic::Connection connection) {
    return open_kind(std::move(connection), session::StreamKind::Input, input_stream_priority);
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

    std::expected<void, StreamError> sent;
    if (auto* pump = std::get_if<std::reference_wrapper<session::SessionPump>>(&sender.transport_)) {
        for (auto& chunk : chunks) {
            sent = send_on_pump(pump->get(), net::mux_channel_video, std::move(chunk));
            if (!sent) break;
        }
    } else {
        std::size_t total = 0;
        for (const auto& chunk : chunks) total += 4 + chunk.size();
        Bytes buffer;
        buffer.reserve(total);
        for (const auto& chunk : chunks) {
            base::put_be<std::uint32_t>(buffer, static_cast<std::uint32_t>(chunk.size()));
            buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        }
        chunks.clear();
        auto& stream = std::get<quic::SendStream>(sender.transport_);
        sent = co_await write_quic_timed(stream, buffer);
        if (!sent) stream.reset(failed_stream_code);
    }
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

// ---------------------------------------------------------------------------

awaitable<std::expected<void, StreamError>> send_pointer_message(FlowSender& cursor, const net::PointerMessage& message) {
    auto encoded = net::encode_pointer_message(message);
    if (!encoded) co_return std::unexpected(StreamError::BadShape);
    if (auto* pump = std::get_if<std::reference_wrapper<session::SessionPump>>(&cursor)) {
        if (encoded->size() > net::max_pointer_message_over_mux) co_return std::unexpected(StreamError::TooLarge);
        co_return send_on_pump(pump->get(), net::mux_channel_pointer, std::move(*encoded));
    }
    Bytes framed;
    framed.reserve(4 + encoded->size());
    base::put_be<std::uint32_t>(framed, static_cast<std::uint32_t>(encoded->size()));
    framed.insert(framed.end(), encoded->begin(), encoded->end());
    co_return co_await write_quic_timed(std::get<quic::SendStream>(cursor), framed);
}

awaitable<std::expected<void, StreamError>> send_feedback(FlowSender& video, const net::VideoFeedback& feedback) {
    auto bytes = net::encode_video_feedback(feedback);
    if (auto* pump = std::get_if<std::reference_wrapper<session::SessionPump>>(&video))
        co_return send_on_pump(pump->get(), net::mux_channel_video, std::move(bytes));
    co_return co_await write_quic_timed(std::get<quic::SendStream>(video), bytes);
}

awaitable<std::optional<Bytes>> read_video_chunk(VideoIncoming& video) {
    if (auto* channel = std::get_if<session::PumpListener>(&video)) co_return co_await channel->receive();
    auto& stream = std::get<quic::RecvStream>(video);
    std::array<std::uint8_t, 4> header{};
    if (!co_await stream.read_exact(header)) co_return std::nullopt;
    const auto length = base::get_be<std::uint32_t>(ByteView(header));
    if (length > net::max_video_chunk_size) co_return std::nullopt;
    Bytes chunk(length);
    if (!co_await stream.read_exact(chunk)) co_return std::nullopt;
    co_return chunk;
}

}  // namespace bv::lan
