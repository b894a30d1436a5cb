// Checks arbitrary bytes as a peer's device certificate, and walks them as
// X.509.

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/x509.hpp>

#include <cstddef>
#include <cstdint>

using namespace bv::crypto;

// Parses the input once, traps if a returned view points outside it, then uses that parse result
// to cross-check the device certificate verifier. The verifier runs twice more with the extreme
// values 0 and UINT64_MAX, where only a crash or sanitizer report counts, since the results are
// dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    auto parsed = x509::parse_certificate(input);
    if (parsed) {
        // Every view lies inside the input.
        auto inside = [&](ByteView v) {
            // An empty view passes whatever its pointer, as it reads no bytes and may hold null.
            return v.empty() || (v.data() >= data && v.data() + v.size() <= data + size);
        };
        const auto& c = parsed->certificate;
        if (!inside(c.tbs) || !inside(c.subject_public_key_info) || !inside(c.signature) ||
            !inside(parsed->rest))
            __builtin_trap();
        for (const auto& e : c.extensions)
            if (!inside(e.oid) || !inside(e.value)) __builtin_trap();
    }
    auto key = verify_device_cert(input, 1'700'000'000);
    // One-way check: a certificate that parses may still be refused, but one that verifies must
    // also parse.
    if (key && !parsed) __builtin_trap();
    (void)verify_device_cert(input, 0);
    (void)verify_device_cert(input, UINT64_MAX);
    return 0;
}
