// The host's reading of a first password message (KE1) against a real and
// a fake record: a short message is a size error, a longer one is judged by
// its first 96 bytes, and nothing but a decoding error may stop the answer.

#include "opaque_fixture.hpp"

#include <algorithm>

using namespace bv::crypto;
using namespace bv::crypto::opaque;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Fixture f;
    const ByteView ke1(data, size);
    for (const RegistrationRecord* record : {&f.record, &f.fake}) {
        auto answer = server_login_start(f.setup, *record, f.credential, ke1, f.params, f.server_random);
        if (size < ke1_size) {
            if (answer || !(answer.error() == HandshakeError::opaque(OpaqueError::size("ke1", ke1_size, size))))
                std::abort();
            continue;
        }
        if (!answer && answer.error().opaque_error().kind != OpaqueError::Kind::Serialization) std::abort();
        auto prefix =
            server_login_start(f.setup, *record, f.credential, ke1.first(ke1_size), f.params, f.server_random);
        auto same = [](const ServerLoginStart& a, const ServerLoginStart& b) {
            return a.ke2 == b.ke2 && std::ranges::equal(a.state.expected_client_mac.bytes, b.state.expected_client_mac.bytes);
        };
        if (!fuzz::same_outcome(answer, prefix, same)) std::abort();
    }
    return 0;
}
