/*
 * Lets one handle at a time hold a shared flag; each handle also remembers whether its own claim
 * set it, so releasing without a claim, or twice, leaves another holder's flag alone.
 */
#include <bv/session/session_slot.hpp>

namespace bv::session {

SessionSlot new_session_slot(SlotFlag flag) { return std::make_shared<SessionSlotHandle>(std::move(flag)); }

bool claim_session_slot(const SessionSlot& slot) {
    bool expected = false;
    if (!slot->flag_->compare_exchange_strong(expected, true)) return false;
    slot->claimed_.store(true);
    return true;
}

bool holds_session_slot(const SessionSlot& slot) { return slot->claimed_.load(); }

void release_session_slot(const SessionSlot& slot) {
    if (slot->claimed_.exchange(false)) slot->flag_->store(false);
}

bool slot_taken(const SlotFlag& flag) { return flag->load(); }

}  // namespace bv::session
