#pragma once
// Writes shared by the media flows.

#include <bv/lan/video_stream.hpp>

namespace bv::lan::detail {

// Writes all of `bytes` within 10 s.
boost::asio::awaitable<std::expected<void, StreamError>> write_quic_timed(session::quic::SendStream& stream,
                                                                          ByteView bytes);
// One message on a channel of the pump; Ended once the session has ended.
std::expected<void, StreamError> send_on_pump(session::SessionPump& pump, std::uint8_t channel, Bytes bytes);

}  // namespace bv::lan::detail
