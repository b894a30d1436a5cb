#include <bv/screens/prompt_tracker.hpp>

namespace bv::screens {

std::optional<std::uint32_t> PromptTracker::changed(const std::optional<std::uint32_t>& pending) {
    if (!pending || pending == last_) return std::nullopt;
    last_ = pending;
    return pending;
}

bool PromptTracker::closed(std::uint32_t dialog, const std::optional<std::uint32_t>& pending) {
    if (last_ == dialog) last_.reset();
    return pending == dialog;
}

}  // namespace bv::screens
