#pragma once
// Two TLS ends in one process, records moved between them by hand.

#include <bv/crypto/tls.hpp>

namespace bv::crypto::testing {

struct Outcome {
    Result<void> client;
    Result<void> server;
};

// Moves records between the two ends until neither has anything to send.
Outcome exchange(TlsSession& client, TlsSession& server);

}  // namespace bv::crypto::testing
