#include <bv/lan/input_stream.hpp>

#include "flow_io.hpp"

#include <bv/net/mux.hpp>

#include <algorithm>

namespace bv::lan {

namespace quic = session::quic;
using boost::asio::awaitable;

awaitable<std::expected<void, StreamError>> send_input_batches(FlowSender& input,
                                                               std::span<const net::InputRecord> records) {
    while (!records.empty()) {
        const auto count = std::min(records.size(), net::max_input_batch_events);
        auto batch = net::encode_input_batch(records.first(count));
        if (!batch) co_return std::unexpected(StreamError::TooLarge);
        records = records.subspan(count);
        if (auto* pump = std::get_if<std::reference_wrapper<session::SessionPump>>(&input)) {
            auto sent = detail::send_on_pump(pump->get(), net::mux_channel_input, std::move(*batch));
            if (!sent) co_return sent;
            continue;
        }
        Bytes framed;
        framed.reserve(2 + batch->size());
        base::put_be<std::uint16_t>(framed, static_cast<std::uint16_t>(batch->size()));
        framed.insert(framed.end(), batch->begin(), batch->end());
        auto written = co_await detail::write_quic_timed(std::get<quic::SendStream>(input), framed);
        if (!written) co_return written;
    }
    co_return std::expected<void, StreamError>{};
}

std::expected<std::optional<Injection>, net::GateError> apply_input_batch(HostInputState& state,
                                                                          std::span<const net::InputRecord> records,
                                                                          Instant now) {
    auto geometry = input_geometry(state);
    if (!geometry) return std::nullopt;
    auto passed = net::gate_input_batch(state.gate, records, now);
    if (!passed) {
        if (passed.error() == net::GateError::TooManyEvents) return std::unexpected(passed.error());
        return std::nullopt;
    }
    auto last_move = std::find_if(passed->rbegin(), passed->rend(),
                                  [](const net::InputRecord& r) { return r.kind == net::InputKind::Move; });
    if (last_move != passed->rend()) {
        const auto point = desktop_point(*geometry, last_move->x(), last_move->y());
        std::lock_guard lock(state.pointer_mutex);
        state.last_injected = InjectedPointer{point, now};
    }
    return Injection{std::move(*passed), *geometry};
}

std::optional<Injection> release_held_input(HostInputState& state) {
    auto geometry = input_geometry(state);
    if (!geometry) return std::nullopt;
    return Injection{net::release_all_input(state.gate), *geometry};
}

}  // namespace bv::lan
