#include <bv/session/helpers.hpp>

#include <algorithm>

namespace bv::session {

bool token_bucket_allow(TokenBucket& bucket, Instant now) {
    double elapsed = 0;
    if (now > bucket.last) {
        auto span = now - bucket.last;
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
        elapsed = double(whole.count()) + double(nanos.count()) / 1e9;
    }
    bucket.last = now;
    bucket.tokens = std::min(bucket.tokens + elapsed * bucket.rate, bucket.capacity);
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

std::string session_error_text(const SessionError& error) {
    struct Text {
        std::string operator()(const SessionError::Pipe& e) const { return "pipe: " + e.error.message(); }
        std::string operator()(const SessionError::Tls& e) const { return "tls: " + e.text; }
        std::string operator()(const SessionError::Closed&) const { return "the peer closed the connection"; }
        std::string operator()(const SessionError::Timeout&) const { return "no answer in time"; }
        std::string operator()(const SessionError::TooLarge&) const { return "control message over 64 KiB"; }
        std::string operator()(const SessionError::Broken&) const {
            return "an earlier send failed; the session cannot be used";
        }
    };
    return std::visit(Text{}, error.value);
}

SessionSlot new_session_slot(SlotFlag flag) { return std::make_shared<SessionSlotHandle>(std::move(flag)); }

bool claim_session_slot(const SessionSlot& slot) {
    bool expected = false;
    if (!slot->flag_->compare_exchange_strong(expected, true)) return false;
    slot->claimed_.store(true);
    return true;
}

bool holds_session_slot(const SessionSlot& slot) { return slot->claimed_.load(); }

bool slot_taken(const SlotFlag& flag) { return flag->load(); }

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace bv::session
