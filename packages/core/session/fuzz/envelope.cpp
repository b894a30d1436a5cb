// Control messages from the peer: decoding must never crash, and what
// decodes must encode to bytes that decode to the same Envelope.

#include <bv/session/control.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto envelope = bv::session::decode_envelope({data, size});
    if (!envelope) return 0;
    auto encoded = bv::session::encode_envelope(*envelope);
    auto again = bv::session::decode_envelope(encoded);
    if (!again || !(*again == *envelope)) std::abort();
    // The canonical encoding is a fixed point.
    if (bv::session::encode_envelope(*again) != encoded) std::abort();
    return 0;
}
