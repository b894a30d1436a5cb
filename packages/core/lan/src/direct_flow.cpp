// Every place where a direct session's two transports differ. Over QUIC
// each flow has a stream of its own whose first byte names its kind, and
// framed items carry a length; over TCP each flow is a fixed channel of the
// session pump and each item is one message.

#include <bv/lan/direct_flow.hpp>

#include "flow_io.hpp"

#include <bv/net/mux.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic_control.hpp>

#include <algorithm>
#include <array>

namespace bv::lan {

namespace quic = session::quic;
using boost::asio::awaitable;
using PumpRef = std::shared_ptr<session::PumpShared>;

namespace {

// Reads one item behind a big-endian length of `Length`; nothing at the
// end, on an error or above `limit`.
template <typename Length>
awaitable<std::optional<Bytes>> read_framed(quic::RecvStream& stream, std::size_t limit) {
    std::array<std::uint8_t, sizeof(Length)> header{};
    if (!co_await stream.read_exact(header)) co_return std::nullopt;
    const auto length = base::get_be<Length>(ByteView(header));
    if (length > limit) co_return std::nullopt;
    Bytes item(length);
    if (length > 0 && !co_await stream.read_exact(item)) co_return std::nullopt;
    co_return item;
}

template <typename Length>
Bytes framed(ByteView item) {
    Bytes out;
    out.reserve(sizeof(Length) + item.size());
    base::put_be<Length>(out, static_cast<Length>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
    return out;
}

awaitable<std::expected<quic::BiStream, StreamError>> open_kind(quic::Connection connection, session::StreamKind kind,
                                                                int priority) {
    auto opening = connection.open_bi();
    auto opened = co_await runtime::with_timeout(stream_open_limit, std::move(opening));
    if (!opened) co_return std::unexpected(StreamError::TimedOut);
    if (!*opened) co_return std::unexpected(StreamError::Stream);
    auto stream = std::move(**opened);
    stream.send.set_priority(priority);
    const std::array<std::uint8_t, 1> first{static_cast<std::uint8_t>(kind)};
    if (auto written = co_await detail::write_quic_timed(stream.send, first); !written)
        co_return std::unexpected(written.error());
    co_return std::move(stream);
}

// The agent's first stream of `kind`, within stream_take_limit.
awaitable<std::optional<quic::BiStream>> take_stream(session::QuicDirect& quic, session::StreamKind kind) {
    auto listener = quic.router->take(kind);
    if (!listener) co_return std::nullopt;
    auto receiving = listener->receive();
    auto stream = co_await runtime::with_timeout(stream_take_limit, std::move(receiving));
    if (!stream || !*stream) co_return std::nullopt;
    co_return std::move(**stream);
}

std::optional<FlowIncoming> take_channel(session::SessionPump& pump, std::uint8_t channel) {
    auto listener = pump.take_listener(channel);
    if (!listener) return std::nullopt;
    return FlowIncoming(std::move(*listener));
}

}  // namespace

// ---------------------------------------------------------------------------
// Writes shared by the flows.

awaitable<std::expected<void, StreamError>> detail::write_quic_timed(quic::SendStream& stream, ByteView bytes) {
    auto write = stream.write_all(bytes);
    auto written = co_await runtime::with_timeout(stream_write_limit, std::move(write));
    if (!written) co_return std::unexpected(StreamError::TimedOut);
    if (!*written) co_return std::unexpected(StreamError::Stream);
    co_return std::expected<void, StreamError>{};
}

std::expected<void, StreamError> detail::send_on_pump(session::PumpShared& pump, std::uint8_t channel, Bytes bytes) {
    if (session::is_ended(pump)) return std::unexpected(StreamError::Ended);
    session::enqueue_channel(pump, channel, std::move(bytes));
    return {};
}

awaitable<std::expected<void, StreamError>> detail::write_video_chunks(FlowSender& video, std::vector<Bytes> chunks) {
    if (auto* pump = std::get_if<PumpRef>(&video)) {
        for (auto& chunk : chunks)
            if (auto sent = send_on_pump(**pump, net::mux_channel_video, std::move(chunk)); !sent) co_return sent;
        co_return std::expected<void, StreamError>{};
    }
    std::size_t total = 0;
    for (const auto& chunk : chunks) total += 4 + chunk.size();
    Bytes buffer;
    buffer.reserve(total);
    for (const auto& chunk : chunks) {
        base::put_be<std::uint32_t>(buffer, static_cast<std::uint32_t>(chunk.size()));
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    }
    chunks.clear();
    auto& stream = std::get<quic::SendStream>(video);
    auto sent = co_await write_quic_timed(stream, buffer);
    if (!sent) stream.reset(failed_stream_code);
    co_return sent;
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

awaitable<std::expected<void, StreamError>> send_pointer_message(FlowSender& cursor, const net::PointerMessage& message) {
    auto encoded = net::encode_pointer_message(message);
    if (!encoded) co_return std::unexpected(StreamError::BadShape);
    if (auto* pump = std::get_if<PumpRef>(&cursor)) {
        if (encoded->size() > net::max_pointer_message_over_mux) co_return std::unexpected(StreamError::TooLarge);
        co_return detail::send_on_pump(**pump, net::mux_channel_pointer, std::move(*encoded));
    }
    co_return co_await detail::write_quic_timed(std::get<quic::SendStream>(cursor), framed<std::uint32_t>(*encoded));
}

awaitable<std::expected<void, StreamError>> send_feedback(FlowSender& video, const net::VideoFeedback& feedback) {
    auto bytes = net::encode_video_feedback(feedback);
    if (auto* pump = std::get_if<PumpRef>(&video))
        co_return detail::send_on_pump(**pump, net::mux_channel_video, std::move(bytes));
    co_return co_await detail::write_quic_timed(std::get<quic::SendStream>(video), bytes);
}

awaitable<std::optional<Bytes>> read_video_chunk(FlowIncoming& video) {
    if (auto* channel = std::get_if<session::PumpListener>(&video)) co_return co_await channel->receive();
    co_return co_await read_framed<std::uint32_t>(std::get<quic::RecvStream>(video), net::max_video_chunk_size);
}

awaitable<std::expected<void, StreamError>> send_input_batches(FlowSender& input,
                                                               std::span<const net::InputRecord> records) {
    while (!records.empty()) {
        const auto count = std::min(records.size(), net::max_input_batch_events);
        auto batch = net::encode_input_batch(records.first(count));
        if (!batch) co_return std::unexpected(StreamError::TooLarge);
        records = records.subspan(count);
        if (auto* pump = std::get_if<PumpRef>(&input)) {
            auto sent = detail::send_on_pump(**pump, net::mux_channel_input, std::move(*batch));
            if (!sent) co_return sent;
            continue;
        }
        auto written = co_await detail::write_quic_timed(std::get<quic::SendStream>(input), framed<std::uint16_t>(*batch));
        if (!written) co_return written;
    }
    co_return std::expected<void, StreamError>{};
}

// ---------------------------------------------------------------------------
// The session's flows.

Transport transport_of(session::DirectSession& session) { return session.quic() ? Transport::Quic : Transport::Tcp; }

awaitable<std::expected<void, std::uint32_t>> send_control_message(session::DirectSession& session,
                                                                   const session::Envelope& envelope) {
    if (auto* quic = session.quic()) {
        auto sent = co_await session::send_envelope_quic(quic->control_send, envelope);
        if (!sent) co_return std::unexpected(flow_failure_code);
        co_return std::expected<void, std::uint32_t>{};
    }
    co_return session::send_control(*session.tcp(), envelope);
}

awaitable<bool> send_end(session::DirectSession& session, std::uint32_t reason) {
    const session::Envelope end{session::End{reason}};
    co_return (co_await send_control_message(session, end)).has_value();
}

awaitable<void> close_direct_session(session::DirectSession& session) {
    if (auto* quic = session.quic()) {
        (void)quic->control_send.finish();
        auto drained = quic->control_send.wait_acked_or_stopped();
        (void)co_await runtime::with_timeout(session::quic_drain_limit, std::move(drained));
        quic->connection.close(0, "");
        co_return;
    }
    co_await session::close_pump(*session.tcp());
    co_return;
}

awaitable<std::expected<FlowSender, std::uint32_t>> open_input_stream(session::DirectSession& session) {
    if (auto* pump = session.tcp()) co_return FlowSender(pump->shared());
    auto opened = co_await open_input_stream(session.quic()->connection);
    if (!opened) co_return std::unexpected(flow_failure_code);
    co_return FlowSender(std::move(opened->send));
}

awaitable<std::expected<VideoStream, std::uint32_t>> take_video_stream(session::DirectSession& session) {
    if (auto* pump = session.tcp()) {
        auto chunks = take_channel(*pump, net::mux_channel_video);
        if (!chunks) co_return std::unexpected(flow_failure_code);
        co_return VideoStream{std::move(*chunks), FlowSender(pump->shared())};
    }
    auto stream = co_await take_stream(*session.quic(), session::StreamKind::Video);
    if (!stream) co_return std::unexpected(flow_failure_code);
    co_return VideoStream{FlowIncoming(std::move(stream->recv)), FlowSender(std::move(stream->send))};
}

awaitable<std::expected<FlowIncoming, std::uint32_t>> take_cursor_stream(session::DirectSession& session) {
    if (auto* pump = session.tcp()) {
        auto channel = take_channel(*pump, net::mux_channel_pointer);
        if (!channel) co_return std::unexpected(flow_failure_code);
        co_return std::move(*channel);
    }
    auto stream = co_await take_stream(*session.quic(), session::StreamKind::Cursor);
    if (!stream) co_return std::unexpected(flow_failure_code);
    co_return FlowIncoming(std::move(stream->recv));
}

awaitable<std::optional<Bytes>> read_pointer_message(FlowIncoming& cursor) {
    if (auto* channel = std::get_if<session::PumpListener>(&cursor)) co_return co_await channel->receive();
    co_return co_await read_framed<std::uint32_t>(std::get<quic::RecvStream>(cursor), max_pointer_message_size);
}

awaitable<std::optional<HostVideoFlow>> open_host_video(session::DirectSession& session,
                                                       const boost::asio::any_io_executor& executor) {
    if (auto* pump = session.tcp()) {
        auto channel = pump->take_listener(net::mux_channel_video);
        if (!channel) co_return std::nullopt;
        co_return HostVideoFlow{FlowSender(pump->shared()), spawn_feedback_reader(std::move(*channel), executor)};
    }
    auto stream = co_await open_video_stream(session.quic()->connection);
    if (!stream) co_return std::nullopt;
    auto feedback = spawn_stream_reader(std::move(stream->recv), executor);
    co_return HostVideoFlow{FlowSender(std::move(stream->send)), std::move(feedback)};
}

awaitable<std::optional<FlowSender>> open_host_cursor(session::DirectSession& session) {
    if (auto* pump = session.tcp()) co_return FlowSender(pump->shared());
    auto stream = co_await open_cursor_stream(session.quic()->connection);
    if (!stream) co_return std::nullopt;
    co_return FlowSender(std::move(stream->send));
}

awaitable<std::optional<FlowIncoming>> accept_input_stream(session::InputSource source) {
    if (auto* channel = std::get_if<session::PumpListener>(&source)) co_return FlowIncoming(std::move(*channel));
    auto first = co_await std::get<session::StreamListener>(source).receive();
    if (!first) co_return std::nullopt;
    co_return FlowIncoming(std::move(first->recv));
}

awaitable<std::optional<Bytes>> read_input_batch(FlowIncoming& input) {
    if (auto* channel = std::get_if<session::PumpListener>(&input)) co_return co_await channel->receive();
    co_return co_await read_framed<std::uint16_t>(std::get<quic::RecvStream>(input), net::max_input_batch_size);
}

void stop_reading(FlowIncoming& flow) {
    if (auto* stream = std::get_if<quic::RecvStream>(&flow)) stream->stop(failed_stream_code);
}

}  // namespace bv::lan
