/*
 * Encrypts short texts for storage with libsodium's XChaCha20-Poly1305 and opens them again. A
 * sealed text is the prefix followed by the base64 of nonce, ciphertext and tag, in that order;
 * seal() and unseal() must agree on this layout. The prefix lets sealed and plain texts stand side
 * by side in the same place.
 */
#include <bv/app/state/sealed.hpp>

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace bv::app {

namespace {

constexpr std::string_view prefix = "sealed1:";
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(protection_key_size == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// The static runs sodium_init() once, on the first call. Functions that draw random bytes or use
// the cipher call this first.
void ready() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) std::abort();  // no random source: nothing can be sealed safely
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

ProtectionKey new_protection_key() {
    ready();
    ProtectionKey key;
    crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
    return key;
}

bool is_sealed(std::string_view stored) { return stored.starts_with(prefix); }

// The purpose is authenticated but not stored, so a text sealed for one purpose won't open under
// another. A 5-byte value makes a box of 24 + 5 + 16 = 45 bytes, or 60 base64 characters after the
// prefix.
std::string seal(const ProtectionKey& key, std::string_view purpose, std::string_view value) {
    ready();
    std::vector<unsigned char> box(nonce_size + value.size() + tag_size);
    // A fresh random nonce for each call, so sealing the same value twice gives different texts.
    randombytes_buf(box.data(), nonce_size);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + nonce_size, &length, bytes(value), value.size(),
                                               bytes(purpose), purpose.size(), nullptr, box.data(), key.data());
    std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return std::string(prefix) + text;
}

// Text without the prefix is returned as it stands, even with no key. For sealed text, nullopt
// covers a missing key, bad base64, a box too short, and a wrong key, purpose or tag.
std::optional<std::string> unseal(const ProtectionKey* key, std::string_view purpose, std::string_view stored) {
    if (!is_sealed(stored)) return std::string(stored);
    if (!key) return std::nullopt;
    ready();
    const auto text = stored.substr(prefix.size());
    if (text.empty()) return std::nullopt;
    // Decoded base64 is never longer than its text, so this size is enough.
    std::vector<unsigned char> box(text.size());
    std::size_t size = 0;
    // The size check must come before the subtraction below, which would wrap around for a box
    // shorter than nonce and tag. A box of exactly that length holds an empty value.
    if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        size < nonce_size + tag_size)
        return std::nullopt;
    base::SecretBytes plain(size - nonce_size - tag_size);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, box.data() + nonce_size,
                                                   size - nonce_size, bytes(purpose), purpose.size(),
                                                   box.data(), key->data()) != 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(plain.data()), std::size_t(length));
}

}  // namespace bv::app
