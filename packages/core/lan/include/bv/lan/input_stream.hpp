#pragma once
// The controller's input on its way to the host: batches of at most 204
// records on the input stream (QUIC, each behind a u16 length) or as
// channel-1 messages (TCP), and the host's step that turns one received
// batch into records to inject.

#include <bv/lan/host_input.hpp>
#include <bv/lan/video_stream.hpp>
#include <bv/net/input_format.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>

namespace bv::lan {

// Controller: sends the records in order, 204 to a batch. The first failed
// or timed-out write ends the call; the records after it are not sent.
boost::asio::awaitable<std::expected<void, StreamError>> send_input_batches(FlowSender& input,
                                                                             std::span<const net::InputRecord> records);

// Host: the records of one batch that pass the session's gate, with the
// geometry to inject them with. Nothing when the batch is dropped (no
// geometry yet, or control not allowed); GateError::TooManyEvents when the
// input loop has to stop taking input. Records the desktop point of the last
// pointer move as the last injected pointer position.
std::expected<std::optional<Injection>, net::GateError> apply_input_batch(HostInputState& state,
                                                                          std::span<const net::InputRecord> records,
                                                                          Instant now);

// Host: the releases of every key and button the controller holds, with
// the geometry; nothing while no geometry has been set.
std::optional<Injection> release_held_input(HostInputState& state);

}  // namespace bv::lan
