#pragma once
// The host's one-session slot: at most one session holds it at a time.

#include <atomic>
#include <memory>

namespace bv::session {

// The agent's flag shared by all its sessions; true while a session holds it.
using SlotFlag = std::shared_ptr<std::atomic<bool>>;

inline SlotFlag new_slot_flag() { return std::make_shared<std::atomic<bool>>(false); }

// One session's handle on the flag. When the last reference to a handle that
// claimed the slot goes away, the slot is free again.
class SessionSlotHandle {
public:
    explicit SessionSlotHandle(SlotFlag flag) : flag_(std::move(flag)) {}
    SessionSlotHandle(const SessionSlotHandle&) = delete;
    SessionSlotHandle& operator=(const SessionSlotHandle&) = delete;
    ~SessionSlotHandle() {
        if (claimed_.exchange(false)) flag_->store(false);
    }

private:
    friend bool claim_session_slot(const std::shared_ptr<SessionSlotHandle>&);
    friend bool holds_session_slot(const std::shared_ptr<SessionSlotHandle>&);
    friend void release_session_slot(const std::shared_ptr<SessionSlotHandle>&);
    SlotFlag flag_;
    // Written by the claiming task, read by the session task.
    std::atomic<bool> claimed_{false};
};

using SessionSlot = std::shared_ptr<SessionSlotHandle>;

SessionSlot new_session_slot(SlotFlag flag);
// Takes the slot when it is free; false (and nothing changed) when another
// session holds it.
bool claim_session_slot(const SessionSlot& slot);
bool holds_session_slot(const SessionSlot& slot);
// Frees the slot now, while the handle lives on (a session still closing);
// nothing when this handle does not hold it.
void release_session_slot(const SessionSlot& slot);
bool slot_taken(const SlotFlag& flag);

}  // namespace bv::session
