// The controller's reading of a second password message (KE2) for its
// pending login: a short message is a size error, a longer one is judged by
// its first 320 bytes, and a forged one is refused without a library fault.

#include "opaque_fixture.hpp"

using namespace bv::crypto;
using namespace bv::crypto::opaque;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Fixture f;
    const ByteView ke2(data, size);
    auto finish = client_login_finish(f.client.state, f.password, ke2, f.params);
    if (size < ke2_size) {
        if (finish || !(finish.error() == HandshakeError::opaque(OpaqueError::size("ke2", ke2_size, size))))
            std::abort();
        return 0;
    }
    if (!finish && finish.error().opaque_error().kind == OpaqueError::Kind::Library) std::abort();
    auto prefix = client_login_finish(f.client.state, f.password, ke2.first(ke2_size), f.params);
    auto same = [](const ClientLoginFinish& a, const ClientLoginFinish& b) { return a.ke3 == b.ke3; };
    if (!fuzz::same_outcome(finish, prefix, same)) std::abort();
    return 0;
}
