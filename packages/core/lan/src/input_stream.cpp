#include <bv/lan/input_stream.hpp>

#include <algorithm>

namespace bv::lan {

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
