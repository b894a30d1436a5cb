#pragma once
// Which prompt dialogs the shell opens, closes and answers. Pure: the shell
// feeds it the pending prompt's id on every change of `Incoming` and each
// dialog's close.
//
// The id of the last dialog opened is remembered so that a change of
// `Incoming` that leaves the same prompt pending opens no second dialog. It
// is cleared only when the dialog that closes is that one: a stale dialog
// closing while a newer prompt's dialog is open must not make the next
// change open the newer prompt a second time.

#include <cstdint>
#include <optional>

namespace bv::screens {

class PromptTracker {
public:
    // The prompt to open a dialog for, if the pending one has none yet.
    std::optional<std::uint32_t> changed(const std::optional<std::uint32_t>& pending);
    // Whether the closing dialog of prompt `dialog` answers: only while its
    // prompt is still the pending one.
    bool closed(std::uint32_t dialog, const std::optional<std::uint32_t>& pending);
    const std::optional<std::uint32_t>& last_opened() const { return last_; }

private:
    std::optional<std::uint32_t> last_;
};

}  // namespace bv::screens
