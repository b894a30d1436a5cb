#pragma once
// Values that must never lie in clear in the settings file (the account
// token, the fixed access password), sealed with XChaCha20-Poly1305 under a
// per-user protection key. The sealed text form is
// "sealed1:" followed by the base64 of nonce and ciphertext; any other text
// is a plain value from an older file.

#include <bv/base/secret.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bv::app {

inline constexpr std::size_t protection_key_size = 32;
using ProtectionKey = base::SecretArray<protection_key_size>;

// A fresh random key.
ProtectionKey new_protection_key();

// Whether the text has the sealed form (it may still fail to open).
bool is_sealed(std::string_view stored);

// `purpose` (the settings key) is bound into the seal, so a sealed token
// never opens as a password.
std::string seal(const ProtectionKey& key, std::string_view purpose, std::string_view value);

// What a stored value reads as: a plain text as itself; a sealed one opened,
// or none when it does not open under `key` (or there is no key).
std::optional<std::string> unseal(const ProtectionKey* key, std::string_view purpose, std::string_view stored);

}  // namespace bv::app
