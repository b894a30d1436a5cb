#include <bv/client/session/input.hpp>

#include <bv/base/json_reader.hpp>
#include <bv/lan/input_stream.hpp>
#include <bv/media/keys.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <limits>

namespace bv::client {

namespace {

using net::InputRecord;

std::optional<InputRecord> in_to_record(const nlohmann::json& item) {
    if (!item.is_object()) return std::nullopt;
    base::FieldReader in(item, 0);
    const auto kind = in.text("t");
    std::optional<InputRecord> record;
    if (kind == "move") {
        const auto x = in.integer("x", 0xFFFF);
        const auto y = in.integer("y", 0xFFFF);
        record = InputRecord::move(std::uint16_t(x), std::uint16_t(y));
    } else if (kind == "button") {
        const auto b = in.integer("b", 0xFF);
        const bool down = in.boolean("down");
        if (b >= net::button_count) return std::nullopt;
        record = InputRecord::button(std::uint8_t(b), down);
    } else if (kind == "wheel") {
        const auto dx = in.signed_integer("dx", INT16_MIN, INT16_MAX);
        const auto dy = in.signed_integer("dy", INT16_MIN, INT16_MAX);
        record = InputRecord::wheel(std::int16_t(dx), std::int16_t(dy));
    } else if (kind == "key") {
        const auto hid = in.integer("hid", std::numeric_limits<std::uint32_t>::max());
        const bool down = in.boolean("down");
        auto scan = media::hid_to_scan_code(std::uint32_t(hid));
        if (!scan) return std::nullopt;
        record = InputRecord::key(*scan, down);
    } else if (kind == "release") {
        record = InputRecord::release_all();
    }
    if (!in.ok()) return std::nullopt;
    return record;
}

}  // namespace

std::optional<InputBatch> parse_input(std::string_view text) {
    auto doc = base::parse_document(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    InputBatch batch;
    batch.reserve(doc->size());
    for (const auto& item : *doc)
        if (auto record = in_to_record(item)) batch.push_back(*record);
    return batch;
}

std::shared_ptr<InputQueue> make_input_queue(boost::asio::any_io_executor executor) {
    return std::make_shared<InputQueue>(std::move(executor), std::numeric_limits<std::size_t>::max());
}

boost::asio::awaitable<void> forward_input(std::shared_ptr<InputQueue> queue, SendRecords send) {
    for (;;) {
        // An aborted wait counts as the end of the queue.
        auto [error, batch] = co_await queue->receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error || !batch) break;
        if (!co_await send(*batch)) break;
    }
    const InputRecord release[] = {InputRecord::release_all()};
    (void)co_await send(release);
    queue->discard();
}

boost::asio::awaitable<void> forward_input(std::shared_ptr<InputQueue> queue, lan::FlowSender input) {
    // Shared: a stream's sending half does not copy.
    SendRecords send = [input = std::make_shared<lan::FlowSender>(std::move(input))](
                           std::span<const InputRecord> records) -> boost::asio::awaitable<bool> {
        co_return (co_await lan::send_input_batches(*input, records)).has_value();
    };
    co_await forward_input(std::move(queue), std::move(send));
}

}  // namespace bv::client
