// Signed envelopes from the server: decoding must never crash, and what
// decodes must encode to bytes that decode to the same envelope. The
// checks run too, against a fixed root key, for their decode paths.

#include <bv/crypto/signed.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto envelope = bv::crypto::decode_signed({data, size});
    if (!envelope) return 0;
    auto again = bv::crypto::decode_signed(bv::crypto::encode_signed(*envelope));
    if (!again || !(*again == *envelope)) std::abort();

    bv::crypto::PublicKey root{};
    (void)bv::crypto::verify_binding(*envelope, root, 1'700'000'000);
    (void)bv::crypto::verify_grant(*envelope, root, 1'700'000'000);
    (void)bv::crypto::decode_server_key_cert(envelope->payload);
    (void)bv::crypto::decode_binding_record(envelope->payload);
    (void)bv::crypto::decode_account_grant(envelope->payload);
    return 0;
}
