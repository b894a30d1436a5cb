/*
 * Refills the bucket for the time since the last call, up to its capacity, then takes one token or
 * refuses.
 */
#include <bv/session/token_bucket.hpp>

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
    // A refusal keeps the fraction, so at rate 0.5 two seconds build one token.
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

}  // namespace bv::session
