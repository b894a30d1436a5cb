#pragma once
// Two TLS ends in one process, records moved between them by hand.

#include <bv/crypto/tls.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace bv::crypto::testing {

// The value of a step that must succeed; the test stops where it did not.
template <typename T>
T must(Result<T> result) {
    if (!result) {
        ADD_FAILURE() << result.error().display();
        std::abort();
    }
    return std::move(*result);
}

struct Outcome {
    Result<void> client;
    Result<void> server;
};

// Moves records between the two ends until neither has anything to send.
Outcome exchange(TlsSession& client, TlsSession& server);

}  // namespace bv::crypto::testing
