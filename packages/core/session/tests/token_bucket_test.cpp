/*
 * Checks the token buckets with invented instants instead of a real clock, so refills are exact
 * and no test has to sleep.
 */
#include <bv/session/token_bucket.hpp>

#include <gtest/gtest.h>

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
    // An hour would refill far more than 50 tokens, but the bucket is capped at its capacity.
    const Instant later = t0 + 3600s;
    EXPECT_EQ(allowed_in_a_row(bucket, later, 60), 50);
    EXPECT_EQ(bucket.tokens, 0);
}

TEST(TokenBucket, ARefusedEventCostsNothingAndFractionsAccumulate) {
    TokenBucket bucket = TokenBucket::full(10, 5, t0);
    EXPECT_EQ(allowed_in_a_row(bucket, t0, 10), 10);
    EXPECT_FALSE(token_bucket_allow(bucket, t0 + 100ms));
    // 100 ms at 5 tokens a second gives 0.5, too little for an event. The refusal leaves it there,
    // so the next 100 ms completes a whole token.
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

}  // namespace
