/*
 * Lets the client speak first, then passes records in turns, keeping each end's latest result.
 */
#include "support/tls_exchange.hpp"

namespace bv::crypto::testing {

Outcome exchange(TlsSession& client, TlsSession& server) {
    Outcome out{client.process(), {}};
    // The bound ends a run in which the two sides would go on answering each other.
    for (int round = 0; round < 20; ++round) {
        if (client.has_pending_records()) {
            server.receive(client.take_pending_records());
            out.server = server.process();
        }
        if (server.has_pending_records()) {
            client.receive(server.take_pending_records());
            out.client = client.process();
        }
        if (!client.has_pending_records() && !server.has_pending_records()) break;
    }
    return out;
}

}  // namespace bv::crypto::testing
