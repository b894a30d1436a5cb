#include <bv/screens/prompt_tracker.hpp>

namespace bv::screens {

std::optional<std::string> PromptTracker::changed(const std::optional<std::string>& pending) {
    if (!pending || pending == last_) return std::nullopt;
    last_ = pending;
    return pending;
}

bool PromptTracker::closed(const std::string& dialog, const std::optional<std::string>& pending) {
    if (last_ == dialog) last_.reset();
    return pending == dialog;
}

}  // namespace bv::screens
