#include <bv/lan/host_input.hpp>

#include <cstdlib>

namespace bv::lan {

void set_input_geometry(HostInputState& state, const InputGeometry& geometry) {
    std::lock_guard lock(state.mutex);
    state.geometry = geometry;
    state.geometry_known = true;
}

std::optional<InputGeometry> input_geometry(HostInputState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.geometry_known) return std::nullopt;
    return state.geometry;
}

std::optional<InjectedPointer> last_injected_pointer(HostInputState& state) {
    std::lock_guard lock(state.pointer_mutex);
    return state.last_injected;
}

bool is_pointer_echo(HostInputState& state, DesktopPoint point, Instant now) {
    auto echo = last_injected_pointer(state);
    if (!echo) return false;
    if (now - echo->at < pointer_echo_window) return true;
    return std::abs(std::int64_t(point.x) - echo->point.x) <= 1 && std::abs(std::int64_t(point.y) - echo->point.y) <= 1;
}

}  // namespace bv::lan
