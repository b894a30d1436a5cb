#pragma once
// The controller's input: the application's JSON array of pointer, wheel
// and key items read into input records, and the forwarder task that sends
// the session's queued batches to the agent in order.

#include <bv/lan/video_stream.hpp>
#include <bv/net/input_format.hpp>
#include <bv/runtime/queue.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace bv::client {

using InputBatch = std::vector<net::InputRecord>;

// The records of a JSON array of items, in order; an item that does not
// read is skipped. Nothing when the text is not one JSON array.
std::optional<InputBatch> parse_input(std::string_view text);

// A session's batches on their way to the forwarder. It never fills:
// putting a batch on it (try_push) never waits.
using InputQueue = runtime::BoundedQueue<InputBatch>;
std::shared_ptr<InputQueue> make_input_queue(boost::asio::any_io_executor executor);

// Sends records to the agent; false when the stream or session is gone.
using SendRecords = std::function<boost::asio::awaitable<bool>(std::span<const net::InputRecord>)>;

// Takes batch after batch and sends each, waiting for one before taking the
// next. When the queue is closed and empty, or a send fails, sends one
// release record (its result ignored), discards the queue and ends.
boost::asio::awaitable<void> forward_input(std::shared_ptr<InputQueue> queue, SendRecords send);
// The same over the session's input flow, in wire batches of at most 204.
boost::asio::awaitable<void> forward_input(std::shared_ptr<InputQueue> queue, lan::FlowSender input);

}  // namespace bv::client
