// Loads arbitrary bytes as a PKCS#8 identity document; whatever loads must
// keep the exact bytes and sign verifiably.

#include <bv/crypto/identity.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace bv::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    auto id = identity_from_pkcs8(input);
    if (!id) return 0;
    if (!std::ranges::equal(id->pkcs8(), input)) __builtin_trap();
    static constexpr std::uint8_t label[] = {'f', 'u', 'z', 'z'};
    Signature sig = sign_labeled(*id, label, input);
    if (!verify_labeled(id->public_key(), label, input, sig)) __builtin_trap();
    return 0;
}
