#pragma once
// Writes shared by the media flows (direct_flow.cpp).

#include <bv/lan/video_stream.hpp>

#include <vector>

namespace bv::lan::detail {

// Writes all of `bytes` within 10 s.
boost::asio::awaitable<std::expected<void, StreamError>> write_quic_timed(session::quic::SendStream& stream,
                                                                          ByteView bytes);
// One message on a channel of the pump; Ended once the session has ended.
std::expected<void, StreamError> send_on_pump(session::PumpShared& pump, std::uint8_t channel, Bytes bytes);
// The chunks of one frame on the video flow; a failed QUIC write resets the
// stream with code 1.
boost::asio::awaitable<std::expected<void, StreamError>> write_video_chunks(FlowSender& video,
                                                                            std::vector<Bytes> chunks);

}  // namespace bv::lan::detail
