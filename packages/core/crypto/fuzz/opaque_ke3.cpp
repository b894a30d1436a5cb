// The host's check of a third password message: the first input byte is the
// slot the controller names, the rest its KE3. Only the one real KE3 for
// slot 1 may pass; the fake-record slot 2 never does.

#include "opaque_fixture.hpp"

#include <bv/crypto/opaque.hpp>

#include <algorithm>

using namespace bv::crypto;
using namespace bv::crypto::opaque;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Fixture f;
    if (size == 0) return 0;
    PendingServerLogin pending;
    pending.random = f.server.state;
    pending.preset = f.fake_server.state;
    const std::uint8_t slot = data[0];
    const ByteView ke3(data + 1, size - 1);

    auto result = opaque_server_finish(pending, slot, ke3);
    const bool known_slot = slot == password_slot_random || slot == password_slot_preset;
    if (result) {
        if (*result != password_slot_random || slot != password_slot_random ||
            !std::ranges::equal(ke3.first(ke3_size), f.finish.ke3))
            std::abort();
    } else if (known_slot && ke3.size() < ke3_size) {
        if (!(result.error() == HandshakeError::opaque(OpaqueError::size("mac", ke3_size, ke3.size()))))
            std::abort();
    } else if (!(result.error() == HandshakeError::opaque(OpaqueError{.kind = OpaqueError::Kind::InvalidLogin}))) {
        std::abort();
    }
    return 0;
}
