#pragma once
// Marks on the way to a direct path (probe sockets open, a burst leaves, the
// first indication is heard, a winner), for a benchmark that lays both
// sides' steps on one clock. The sink reads the clock itself; without one
// nothing is formatted or recorded.

#include <functional>
#include <type_traits>
#include <string>

namespace bv::lan {

using Timeline = std::function<void(const std::string& mark)>;

// `what` is built only when a sink is there.
template <typename Text>
void mark(const Timeline& timeline, Text&& what) {
    if (!timeline) return;
    if constexpr (std::is_invocable_v<Text>)
        timeline(std::string(what()));
    else
        timeline(std::string(what));
}

}  // namespace bv::lan
