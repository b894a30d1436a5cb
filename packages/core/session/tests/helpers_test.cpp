#include <bv/session/helpers.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

using namespace bv::session;
using namespace std::chrono_literals;

namespace {

const Instant t0 = Instant{} + 1000s;

int allowed_in_a_row(TokenBucket& bucket, Instant now, int attempts) {
    int allowed = 0;
    for (int i = 0; i < attempts; ++i) allowed += token_bucket_allow(bucket, now) ? 1 : 0;
    return allowed;
}

TEST(TokenBucket, PingBucketAllowsTenAtOnceThenOneEveryFifthOfASecond) {
    TokenBucket bucket = ping_bucket(t0);
    EXPECT_EQ(bucket.tokens, 10);
    EXPECT_EQ(allowed_in_a_row(bucket, t0, 11), 10);
    EXPECT_TRUE(token_bucket_allow(bucket, t0 + 200ms));
    EXPECT_FALSE(token_bucket_allow(bucket, t0 + 200ms));
}

TEST(TokenBucket, ControlBucketAllowsFiftyAtOnceAndNeverHoldsMoreThanFifty) {
    TokenBucket bucket = control_bucket(t0);
    EXPECT_EQ(allowed_in_a_row(bucket, t0, 51), 50);
    EXPECT_TRUE(token_bucket_allow(bucket, t0 + 50ms));
    EXPECT_FALSE(token_bucket_allow(bucket, t0 + 50ms));
    const Instant later = t0 + 3600s;
    EXPECT_EQ(allowed_in_a_row(bucket, later, 60), 50);
    EXPECT_EQ(bucket.tokens, 0);
}

TEST(TokenBucket, ARefusedEventCostsNothingAndFractionsAccumulate) {
    TokenBucket bucket = TokenBucket::full(10, 5, t0);
    EXPECT_EQ(allowed_in_a_row(bucket, t0, 10), 10);
    EXPECT_FALSE(token_bucket_allow(bucket, t0 + 100ms));
    EXPECT_DOUBLE_EQ(bucket.tokens, 0.5);
    EXPECT_TRUE(token_bucket_allow(bucket, t0 + 200ms));
}

TEST(TokenBucket, AnEarlierInstantRefillsNothingAndBecomesTheLastRefill) {
    TokenBucket bucket = TokenBucket::full(10, 5, t0);
    EXPECT_EQ(allowed_in_a_row(bucket, t0, 10), 10);
    EXPECT_FALSE(token_bucket_allow(bucket, t0 - 5s));
    EXPECT_EQ(bucket.last, t0 - 5s);
    EXPECT_EQ(bucket.tokens, 0);
    // Time is now counted from the earlier instant.
    EXPECT_TRUE(token_bucket_allow(bucket, t0 - 5s + 200ms));
}

TEST(SessionErrorText, EachAlternativeHasItsText) {
    const std::error_code reset = std::make_error_code(std::errc::connection_reset);
    const std::pair<SessionError, std::string> cases[] = {
        {{SessionError::Pipe{reset}}, "pipe: " + reset.message()},
        {{SessionError::Tls{"identity check failed: certificate outside its validity"}},
         "tls: identity check failed: certificate outside its validity"},
        {{SessionError::Closed{}}, "the peer closed the connection"},
        {{SessionError::Timeout{}}, "no answer in time"},
        {{SessionError::TooLarge{}}, "control message over 64 KiB"},
        {{SessionError::Broken{}}, "an earlier send failed; the session cannot be used"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(session_error_text(error), text);
}

TEST(SessionSlot, OneClaimAtATimeAndTheSlotFreesWithTheLastReference) {
    SlotFlag flag = new_slot_flag();
    SessionSlot first = new_session_slot(flag);
    SessionSlot second = new_session_slot(flag);
    EXPECT_FALSE(slot_taken(flag));
    EXPECT_TRUE(claim_session_slot(first));
    EXPECT_TRUE(slot_taken(flag));
    EXPECT_FALSE(claim_session_slot(second));
    EXPECT_TRUE(holds_session_slot(first));
    EXPECT_FALSE(holds_session_slot(second));

    SessionSlot shared_with_handshake = first;
    first.reset();
    EXPECT_TRUE(slot_taken(flag));  // the handshake still holds it
    shared_with_handshake.reset();
    EXPECT_FALSE(slot_taken(flag));

    SessionSlot third = new_session_slot(flag);
    EXPECT_TRUE(claim_session_slot(third));
}

TEST(SessionSlot, ReleasingAHandleThatNeverClaimedLeavesTheSlotHeld) {
    SlotFlag flag = new_slot_flag();
    SessionSlot holder = new_session_slot(flag);
    ASSERT_TRUE(claim_session_slot(holder));
    new_session_slot(flag).reset();
    {
        SessionSlot refused = new_session_slot(flag);
        EXPECT_FALSE(claim_session_slot(refused));
    }
    EXPECT_TRUE(slot_taken(flag));
    EXPECT_TRUE(holds_session_slot(holder));
}

TEST(SessionSlot, SimultaneousClaimsHaveExactlyOneWinner) {
    SlotFlag flag = new_slot_flag();
    std::vector<SessionSlot> slots;
    for (int i = 0; i < 16; ++i) slots.push_back(new_session_slot(flag));
    std::vector<std::thread> threads;
    for (auto& slot : slots) threads.emplace_back([&slot] { claim_session_slot(slot); });
    for (auto& t : threads) t.join();
    int holders = 0;
    for (auto& slot : slots) holders += holds_session_slot(slot) ? 1 : 0;
    EXPECT_EQ(holders, 1);
}

std::uint64_t realtime_seconds() {
    // Not time(): glibc reads the coarse clock there, which can trail the
    // precise one by a tick and so be a second behind across a boundary.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::uint64_t(ts.tv_sec);
}

TEST(UnixNow, MatchesTheSystemClockInWholeSeconds) {
    auto before = realtime_seconds();
    auto now = unix_now();
    auto after = realtime_seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
