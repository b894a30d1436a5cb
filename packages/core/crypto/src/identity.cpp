/*
 * Creates, loads and uses Ed25519 device keys through libsodium, with PKCS#8 as their serialized
 * form. generate_identity encodes a fresh key pair and passes it to identity_from_pkcs8, so new
 * and loaded identities go through the same checks. Labelled signing and verification both build
 * their input with labeled_message, which keeps the two sides on the same bytes.
 */
#include <bv/crypto/der.hpp>
#include <bv/crypto/identity.hpp>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace bv::crypto {
namespace {

// The sodium library must be initialised once before first use.
bool sodium_ready() {
    // A function-local static is initialised once even when several threads arrive together.
    // sodium_init returns 1 if the library was already initialised, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

constexpr std::uint8_t ed25519_oid[] = {0x2B, 0x65, 0x70};

// Loading reports this one error whatever the cause, so a caller cannot tell which part of a
// document was rejected.
Result<DeviceIdentity> crypto_failure() { return std::unexpected(HandshakeError::crypto()); }

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    // There is no error to return here, and going on would leave the caller with a buffer that was
    // never filled.
    if (!sodium_ready()) std::abort();
    randombytes_buf(out.data(), out.size());
}

// write_der for secret content: the intermediate buffer is wiped too.
static base::SecretBytes write_secret_der(std::uint8_t tag, ByteView content) {
    Bytes encoded = write_der(tag, content);
    base::SecretBytes out(encoded);
    base::wipe(encoded);
    return out;
}

base::SecretBytes encode_pkcs8_v2(ByteView seed, const PublicKey& public_key) {
    // SEQUENCE { INTEGER 1, AlgorithmIdentifier { id-Ed25519 },
    //            OCTET STRING { OCTET STRING seed }, [1] BIT STRING public key }
    base::SecretBytes inner = write_secret_der(der_tag::octet_string, seed);
    base::SecretBytes private_key = write_secret_der(der_tag::octet_string, inner.view());
    // The leading zero is the BIT STRING's count of unused bits; identity_from_pkcs8 expects it
    // there.
    Bytes public_bits{0x00};
    base::append(public_bits, public_key);

    Bytes content = concat({write_der_uint(std::uint64_t{1}),
                            write_der(der_tag::sequence, write_der(der_tag::oid, ed25519_oid)),
                            private_key.view(), write_der(der_tag::context1_primitive, public_bits)});
    base::SecretBytes document = write_secret_der(der_tag::sequence, content);
    // The joined content holds the seed in an ordinary buffer, so it is wiped once the document
    // has been built.
    base::wipe(content);
    return document;
}

Result<DeviceIdentity> generate_identity() {
    if (!sodium_ready()) return crypto_failure();
    base::SecretArray<64> secret;
    PublicKey public_key;
    if (crypto_sign_ed25519_keypair(public_key.data(), secret.data()) != 0) return crypto_failure();
    // libsodium's 64-byte secret key is the seed followed by the public key, so the first 32 bytes
    // are the seed.
    auto document = encode_pkcs8_v2({secret.data(), 32}, public_key);
    return identity_from_pkcs8(document.view());
}

Result<DeviceIdentity> identity_from_pkcs8(ByteView pkcs8) {
    if (!sodium_ready()) return crypto_failure();
    ByteView outer = pkcs8;
    auto body = read_der(outer, der_tag::sequence);
    if (!body || !outer.empty()) return crypto_failure();
    ByteView cursor = *body;
    auto version = read_der_uint(cursor);
    // Version 0 is the form without a public key and 1 the form that may carry one.
    if (!version || *version > 1) return crypto_failure();
    auto algorithm = read_der(cursor, der_tag::sequence);
    if (!algorithm) return crypto_failure();
    ByteView alg = *algorithm;
    auto oid = read_der(alg, der_tag::oid);
    // Ed25519 takes no algorithm parameters, so even an explicit NULL after the OID is refused.
    if (!oid || !alg.empty() || !std::ranges::equal(*oid, ed25519_oid)) return crypto_failure();
    auto private_key = read_der(cursor, der_tag::octet_string);
    if (!private_key) return crypto_failure();
    ByteView wrapped = *private_key;
    // The key is an OCTET STRING inside another one, so it is unwrapped twice.
    auto seed = read_der(wrapped, der_tag::octet_string);
    if (!seed || !wrapped.empty() || seed->size() != 32) return crypto_failure();
    if (!cursor.empty() && cursor[0] == der_tag::context0) {  // attributes: ignored
        if (!read_der(cursor, der_tag::context0)) return crypto_failure();
    }
    std::optional<ByteView> stated_public;
    if (!cursor.empty() && cursor[0] == der_tag::context1_primitive) {
        if (*version != 1) return crypto_failure();
        auto bits = read_der(cursor, der_tag::context1_primitive);
        // 33 bytes are the unused-bits count and the 32-byte key.
        if (!bits || bits->size() != 33 || (*bits)[0] != 0x00) return crypto_failure();
        stated_public = bits->subspan(1);
    }
    if (!cursor.empty()) return crypto_failure();

    DeviceIdentity id;
    // Both key halves are derived from the seed; a public key in the document is only compared
    // with the result, never used in its place.
    if (crypto_sign_ed25519_seed_keypair(id.public_key_.data(), id.secret_.data(), seed->data()) != 0)
        return crypto_failure();
    // A document whose public key is not the seed's is corrupt.
    if (stated_public && !std::ranges::equal(*stated_public, id.public_key_)) return crypto_failure();
    // The input is kept as it came, including attributes that were skipped above.
    id.pkcs8_ = base::SecretBytes(pkcs8);
    return id;
}

// The zero byte marks where the label ends: "ab" with "c" and "a" with "bc" would otherwise join
// to the same bytes. This holds as long as labels contain no zero byte.
Bytes labeled_message(ByteView label, ByteView message) {
    Bytes out;
    out.reserve(label.size() + 1 + message.size());
    base::append(out, label);
    out.push_back(0x00);
    base::append(out, message);
    return out;
}

Signature sign_raw(const DeviceIdentity& id, ByteView message) {
    Signature sig;
    if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(),
                                     id.secret_.data()) != 0)
        std::abort();  // cannot happen with a loaded key: ED25519 signing failed
    return sig;
}

Signature sign_labeled(const DeviceIdentity& id, ByteView label, ByteView message) {
    return sign_raw(id, labeled_message(label, message));
}

bool verify_labeled(ByteView public_key, ByteView label, ByteView message, ByteView signature) {
    // libsodium reads 32 and 64 bytes through bare pointers, so the sizes must be checked before
    // the call.
    if (!sodium_ready() || public_key.size() != 32 || signature.size() != 64) return false;
    Bytes signed_bytes = labeled_message(label, message);
    return crypto_sign_ed25519_verify_detached(signature.data(), signed_bytes.data(),
                                               signed_bytes.size(), public_key.data()) == 0;
}

Digest key_digest(ByteView bytes) {
    Digest out;
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace bv::crypto
