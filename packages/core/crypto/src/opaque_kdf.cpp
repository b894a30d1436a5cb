/*
 * Builds HMAC, extract and expand, and expand_message_xmd on libsodium's SHA-512. Inputs come as
 * lists of parts that are hashed in order without being joined in a buffer; no separators are
 * added, so callers must frame variable-length parts themselves. Two small classes own the
 * libsodium states, take updates followed by one final call, and wipe the state on destruction.
 */
#include "opaque_kdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace bv::crypto::opaque::kdf {
namespace {

// This is the size of a SHA-512 digest, not of its 128-byte input block.
constexpr std::size_t block = 64;

// libsodium declares its pointers non-null even for empty inputs.
const std::uint8_t* nonnull(ByteView bytes) {
    static const std::uint8_t none = 0;
    return bytes.empty() ? &none : bytes.data();
}

// Hash and MAC states hold key-derived material: each is wiped after use.
class Sha512 {
public:
    Sha512() { crypto_hash_sha512_init(&state_); }
    ~Sha512() { base::wipe(&state_, sizeof state_); }
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;

    void update(ByteView part) { crypto_hash_sha512_update(&state_, nonnull(part), part.size()); }
    void final(std::uint8_t* out) { crypto_hash_sha512_final(&state_, out); }

private:
    crypto_hash_sha512_state state_;
};

class HmacSha512 {
public:
    explicit HmacSha512(ByteView key) { crypto_auth_hmacsha512_init(&state_, nonnull(key), key.size()); }
    ~HmacSha512() { base::wipe(&state_, sizeof state_); }
    HmacSha512(const HmacSha512&) = delete;
    HmacSha512& operator=(const HmacSha512&) = delete;

    void update(ByteView part) { crypto_auth_hmacsha512_update(&state_, nonnull(part), part.size()); }
    void update(Parts parts) {
        for (ByteView part : parts) update(part);
    }
    void final(std::uint8_t* out) { crypto_auth_hmacsha512_final(&state_, out); }

private:
    crypto_auth_hmacsha512_state state_;
};

}  // namespace

Secret64 sha512(Parts parts) {
    Sha512 hash;
    for (ByteView part : parts) hash.update(part);
    Secret64 out;
    hash.final(out.data());
    return out;
}

Secret64 hmac(ByteView key, Parts parts) {
    HmacSha512 mac(key);
    mac.update(parts);
    Secret64 out;
    mac.final(out.data());
    return out;
}

Secret64 extract(ByteView salt, Parts ikm) { return hmac(salt, ikm); }

void expand(ByteView prk, Parts info, std::span<std::uint8_t> out) {
    // The counter is a single byte, which limits the output to 255 * 64 = 16320 bytes.
    if (out.size() > 255 * block) std::abort();  // callers ask for fixed small lengths
    Secret64 t;
    std::size_t t_size = 0;
    // Each block's MAC covers the previous block, the info and the counter, and t_size is 0 in the
    // first round so that no previous block goes in. A 32-byte output takes half of one block, a
    // 128-byte output two.
    for (std::uint8_t counter = 1; !out.empty(); ++counter) {
        HmacSha512 mac(prk);
        mac.update(ByteView(t.data(), t_size));
        mac.update(info);
        mac.update(ByteView(&counter, 1));
        mac.final(t.data());
        t_size = block;
        std::size_t n = std::min(out.size(), block);
        std::copy_n(t.data(), n, out.data());
        out = out.subspan(n);
    }
}

void expand_message_xmd(Parts message, ByteView dst, std::span<std::uint8_t> out) {
    const std::size_t ell = (out.size() + block - 1) / block;
    if (ell == 0 || ell > 255 || dst.size() > 255) std::abort();  // fixed by the suite

    const std::uint8_t dst_size = static_cast<std::uint8_t>(dst.size());
    const std::array<std::uint8_t, 128> z_pad{};
    // The length is encoded before the loop below shrinks out. For 64 bytes this is {0, 64, 0} and
    // ell is (64 + 63) / 64 = 1.
    const std::array<std::uint8_t, 3> length_and_zero{static_cast<std::uint8_t>(out.size() >> 8),
                                                      static_cast<std::uint8_t>(out.size()), 0};

    Secret64 b0;
    {
        Sha512 hash;
        hash.update(z_pad);
        for (ByteView part : message) hash.update(part);
        hash.update(length_and_zero);
        hash.update(dst);
        hash.update(ByteView(&dst_size, 1));
        hash.final(b0.data());
    }

    Secret64 bi;
    for (std::size_t i = 1; i <= ell; ++i) {
        // Block 1 hashes b0 unchanged, and later blocks hash b0 XOR the previous block. b0 must
        // stay intact for this, so the XOR works on a copy.
        Secret64 input = b0;
        if (i > 1)
            for (std::size_t k = 0; k < block; ++k) input.bytes[k] ^= bi.bytes[k];
        const std::uint8_t index = static_cast<std::uint8_t>(i);
        Sha512 hash;
        hash.update(input.view());
        hash.update(ByteView(&index, 1));
        hash.update(dst);
        hash.update(ByteView(&dst_size, 1));
        hash.final(bi.data());
        std::size_t n = std::min(out.size(), block);
        std::copy_n(bi.data(), n, out.data());
        out = out.subspan(n);
    }
}

}  // namespace bv::crypto::opaque::kdf
