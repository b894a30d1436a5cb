#pragma once
// OPAQUE-3DH (RFC 9807) over the OPRF of RFC 9497 in mode 0 with the suite
// ristretto255-SHA512, HKDF-SHA-512, HMAC-SHA-512 and SHA-512.
//
// This layer is deterministic: every random value a step needs is passed in
// (the *Random structs, with `fresh()` drawing them from the system source),
// and the key stretching, identities and context are parameters. The
// product's one configuration lives in bv/crypto/opaque.hpp.

#include <bv/base/bytes.hpp>
#include <bv/base/secret.hpp>
#include <bv/crypto/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace bv::crypto::opaque {

using base::Bytes;
using base::ByteView;

inline constexpr std::size_t element_size = 32;  // Noe = Npk
inline constexpr std::size_t scalar_size = 32;   // Nok = Nsk
inline constexpr std::size_t nonce_size = 32;    // Nn
inline constexpr std::size_t seed_size = 32;     // Nseed
inline constexpr std::size_t hash_size = 64;     // Nh = Nm = Nx
inline constexpr std::size_t envelope_size = nonce_size + hash_size;
inline constexpr std::size_t registration_request_size = element_size;
inline constexpr std::size_t registration_response_size = 2 * element_size;
inline constexpr std::size_t registration_record_size = element_size + hash_size + envelope_size;
inline constexpr std::size_t credential_response_size = element_size + nonce_size + element_size + envelope_size;
inline constexpr std::size_t ke1_size = element_size + nonce_size + element_size;
inline constexpr std::size_t ke2_size = credential_response_size + nonce_size + element_size + hash_size;
inline constexpr std::size_t ke3_size = hash_size;

static_assert(registration_record_size == 192 && ke1_size == 96 && ke2_size == 320 && ke3_size == 64);

using Element = std::array<std::uint8_t, element_size>;
using Scalar = base::SecretArray<scalar_size>;
using Secret32 = base::SecretArray<32>;
using Secret64 = base::SecretArray<hash_size>;

using RegistrationRequest = std::array<std::uint8_t, registration_request_size>;
using RegistrationResponse = std::array<std::uint8_t, registration_response_size>;
// client_public_key, masking_key, envelope. Secret: the masking key hides the
// envelope and the server's key from anyone who does not know the password.
using RegistrationRecord = base::SecretArray<registration_record_size>;
using Ke1 = std::array<std::uint8_t, ke1_size>;
using Ke2 = std::array<std::uint8_t, ke2_size>;
using Ke3 = std::array<std::uint8_t, ke3_size>;

struct KeyPair {
    Scalar secret;
    Element public_key{};
};

// ---------------------------------------------------------------------------
// Group and OPRF (RFC 9497)

// A uniformly random non-zero scalar.
Scalar random_scalar();
// DeriveKeyPair(seed, info).
Result<KeyPair> derive_key_pair(ByteView seed, ByteView info);
// DeriveDiffieHellmanKeyPair(seed): the 3DH key of a seed.
Result<KeyPair> derive_dh_key_pair(ByteView seed);
// DeriveDiffieHellmanKeyPair of a fresh random seed.
KeyPair generate_key_pair();
// DeserializeElement: a canonical encoding of a group element other than the
// identity; anything else is a Serialization error.
Result<Element> decode_element(ByteView bytes);

// Blind(input) with the given blind: the blinded element.
Result<Element> oprf_blind(ByteView input, const Scalar& blind);
// BlindEvaluate(key, blinded_element).
Result<Element> oprf_blind_evaluate(const Scalar& key, ByteView blinded_element);
// Finalize(input, blind, evaluated_element): the 64-byte OPRF output.
Result<Secret64> oprf_finalize(ByteView input, const Scalar& blind, ByteView evaluated_element);

// ---------------------------------------------------------------------------
// Configuration

// The key stretching function applied to the OPRF output.
using Stretch = Result<Secret64> (*)(const Secret64& oprf_output);
// Stretch(x) = x, as the published test vectors use.
Result<Secret64> identity_stretch(const Secret64& oprf_output);

struct Params {
    Stretch stretch = identity_stretch;
    ByteView client_identity;  // empty: the client's public key stands in
    ByteView server_identity;  // empty: the server's public key stands in
    ByteView context;          // login only
};

struct ServerSetup {
    Secret64 oprf_seed;
    KeyPair server;  // the static 3DH key pair
    KeyPair fake;    // its public key stands in for the client's in a fake record
};

// The per-credential OPRF key: DeriveKeyPair(Expand(oprf_seed,
// credential_identifier || "OprfKey", Nok), "OPAQUE-DeriveKeyPair").
Result<KeyPair> oprf_key_pair(const Secret64& oprf_seed, ByteView credential_identifier);

// ---------------------------------------------------------------------------
// Registration

struct ClientRegistration {
    RegistrationRequest request{};
    Scalar blind;
};
Result<ClientRegistration> client_registration_start(ByteView password, const Scalar& blind);

Result<RegistrationResponse> server_registration_response(const ServerSetup& setup, ByteView request,
                                                          ByteView credential_identifier);

struct RegistrationFinish {
    RegistrationRecord record;
    Secret64 export_key;
};
// Uses the stretching and both identities of `params`.
Result<RegistrationFinish> client_registration_finish(ByteView password, const Scalar& blind,
                                                      ByteView response, const Params& params,
                                                      const Secret32& envelope_nonce);

// The record that answers for a credential that was never registered: the
// given public key, a random masking key and an all-zero envelope.
RegistrationRecord fake_record(const Element& client_public_key, const Secret64& masking_key);

// ---------------------------------------------------------------------------
// Login

struct ClientLoginRandom {
    Scalar blind;
    Secret32 nonce;
    Secret32 keyshare_seed;
    static ClientLoginRandom fresh();
};

struct ServerLoginRandom {
    Secret32 masking_nonce;
    Secret32 nonce;
    Secret32 keyshare_seed;
    static ServerLoginRandom fresh();
};

struct ClientLoginState {
    Scalar blind;
    Scalar keyshare_secret;
    Ke1 ke1{};
};

struct ClientLoginStart {
    Ke1 ke1{};
    ClientLoginState state;
};
Result<ClientLoginStart> client_login_start(ByteView password, const ClientLoginRandom& random);

// A KE1 shorter than ke1_size is a Size error named "ke1"; a longer one is
// judged by its first ke1_size bytes. Both elements must decode.
Result<Ke1> decode_ke1(ByteView bytes);
// The same rule for KE2 with ke2_size, named "ke2".
Result<Ke2> decode_ke2(ByteView bytes);

struct ServerLoginState {
    Secret64 expected_client_mac;
    Secret64 session_key;
};

struct ServerLoginStart {
    Ke2 ke2{};
    ServerLoginState state;
};
// Uses both identities and the context of `params`.
Result<ServerLoginStart> server_login_start(const ServerSetup& setup, const RegistrationRecord& record,
                                            ByteView credential_identifier, ByteView ke1,
                                            const Params& params, const ServerLoginRandom& random);

struct ClientLoginFinish {
    Ke3 ke3{};
    Secret64 session_key;
    Secret64 export_key;
};
// InvalidLogin when the envelope does not open or the server's MAC does not
// match; ReflectedValue when the server answered the blinded element itself.
Result<ClientLoginFinish> client_login_finish(const ClientLoginState& state, ByteView password,
                                              ByteView ke2, const Params& params);

// The session key when the KE3 proves the password. A KE3 shorter than 64
// bytes is a Size error named "mac"; a longer one is judged by its first 64.
Result<Secret64> server_login_finish(const ServerLoginState& state, ByteView ke3);

}  // namespace bv::crypto::opaque
