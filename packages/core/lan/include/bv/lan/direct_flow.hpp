#pragma once
// The flows of a running direct session, the same calls over QUIC and TCP:
// the control messages, End and the orderly close, the controller's input,
// the host's video with the controller's feedback, and the pointer
// messages. Each flow is built once from the session; afterwards its owner
// uses it without knowing the transport. Every place where the two
// transports differ is in direct_flow.cpp.

#include <bv/lan/input_stream.hpp>
#include <bv/lan/transport.hpp>
#include <bv/lan/video_stream.hpp>
#include <bv/session/control.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace bv::lan {

// The agent's first stream of a kind the controller takes.
inline constexpr std::chrono::seconds stream_take_limit{30};
// The largest pointer message: a 256 x 256 shape behind its 9-byte header.
inline constexpr std::size_t max_pointer_message_size =
    9 + std::size_t(net::max_pointer_side) * net::max_pointer_side * 4;
// Failure code of a flow that could not be opened or taken.
inline constexpr std::uint32_t flow_failure_code = 1;

Transport transport_of(session::DirectSession& session);

// ---------------------------------------------------------------------------
// Control.

// Queues (TCP) or writes within 10 s (QUIC) one control message; the end
// code when it could not go.
boost::asio::awaitable<std::expected<void, std::uint32_t>> send_control_message(session::DirectSession& session,
                                                                                const session::Envelope& envelope);
// End with `reason`, best effort; whether it went out.
boost::asio::awaitable<bool> send_end(session::DirectSession& session, std::uint32_t reason);

// The orderly close. QUIC: the control stream finished, at most 2 s for the
// agent to read it to its end (or stop it), then the connection closed with
// code 0. TCP: at most 12 s for the pump to write what is queued and stop,
// then end code 1 recorded unless one was. It never fails.
boost::asio::awaitable<void> close_direct_session(session::DirectSession& session);

// ---------------------------------------------------------------------------
// Controller side.

// Where the controller sends input: a new input stream (QUIC, 30 s to open
// and 10 s for its kind byte) or the pump (TCP, which cannot fail); the
// failure code otherwise.
boost::asio::awaitable<std::expected<FlowSender, std::uint32_t>> open_input_stream(session::DirectSession& session);

// The host's video as the controller takes it: where its chunks arrive and
// where the feedback goes.
struct VideoStream {
    FlowIncoming chunks;
    FlowSender feedback;
};
// The agent's first video stream within 30 s (QUIC) or the video channel
// (TCP); the failure code when it was taken before, never came, or the
// session ended first.
boost::asio::awaitable<std::expected<VideoStream, std::uint32_t>> take_video_stream(session::DirectSession& session);
// The same for the pointer messages.
boost::asio::awaitable<std::expected<FlowIncoming, std::uint32_t>> take_cursor_stream(session::DirectSession& session);

// The next pointer message as sent; nothing at the flow's end or for a
// length above max_pointer_message_size.
boost::asio::awaitable<std::optional<Bytes>> read_pointer_message(FlowIncoming& cursor);

// ---------------------------------------------------------------------------
// Host side.

struct HostVideoFlow {
    FlowSender video;
    FeedbackReceiver feedback;
};
// Opens the video stream (QUIC) or takes the video channel (TCP) with the
// reader of the controller's feedback on `executor`; nothing when it could
// not.
boost::asio::awaitable<std::optional<HostVideoFlow>> open_host_video(session::DirectSession& session,
                                                                     const boost::asio::any_io_executor& executor);
// Opens the cursor stream (QUIC) or gives the pump (TCP).
boost::asio::awaitable<std::optional<FlowSender>> open_host_cursor(session::DirectSession& session);

// The controller's input from its source: over QUIC the first input stream
// (later ones are refused once this returns), over TCP the input channel;
// nothing when the session's streams ended first.
boost::asio::awaitable<std::optional<FlowIncoming>> accept_input_stream(session::InputSource source);
// The next batch as sent; nothing at the flow's end, on a read error or,
// over QUIC, for a length above 1024.
boost::asio::awaitable<std::optional<Bytes>> read_input_batch(FlowIncoming& input);

// Tells the sender of an incoming flow that nothing more is read (QUIC:
// the stream stopped with code 1; TCP: nothing to do).
void stop_reading(FlowIncoming& flow);

}  // namespace bv::lan
