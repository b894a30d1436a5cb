#pragma once
// Keys and certificates made once with other tools (GnuTLS certtool, with
// OpenSSL only to unwrap keys into unencrypted PKCS#8), kept as hexadecimal so
// the tests need neither tool at run time.

#include <bv/base/bytes.hpp>

#include <cstddef>
#include <string_view>

namespace bv::crypto::testing::foreign {

extern const std::string_view ecdsa_pkcs8;
extern const std::string_view rsa_pkcs8;
extern const std::string_view encrypted_ed25519_pkcs8;
extern const std::string_view ed25519_pkcs8;
extern const std::string_view ed25519_spki;
extern const std::string_view ed25519_long_signature;
extern const std::string_view ecdsa_certificate;
extern const std::string_view rsa_certificate;
extern const std::string_view ed25519_certificate;

// The bytes of one of the hexadecimal constants above.
base::Bytes bytes(std::string_view hex);
// The message of ed25519_long_signature: byte i is (7 i + 3) mod 256.
base::Bytes long_message(std::size_t size);

}  // namespace bv::crypto::testing::foreign
