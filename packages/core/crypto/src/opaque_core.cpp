/*
 * Carries out both sides of the OPAQUE password protocol over ristretto255 and SHA-512:
 * registration, then a login of three messages, KE1 to KE3. The client blinds its password, the
 * server multiplies the blinded point by a key derived from the credential identifier, and the
 * client unblinds the result into a secret that yields its key pair, masking key and envelope
 * keys. Registration packs these into a record; login masks the record's envelope into KE2, and
 * both sides hash one transcript to reach the same MACs and session key. The caller has to carry
 * state from a start call to its matching finish call.
 */
#include <bv/crypto/identity.hpp>
#include <bv/crypto/opaque_core.hpp>

#include "opaque_kdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace bv::crypto::opaque {
namespace {

using namespace std::string_view_literals;
using base::as_bytes;

// contextString of RFC 9497 for mode 0 and this suite; note the zero byte.
constexpr std::string_view oprf_context = "OPRFV1-\0-ristretto255-SHA512"sv;

// The string is built from the view's full length, so the zero byte inside the context stays in
// the tag; going through a C string would cut it to the seven characters of OPRFV1-. It is static,
// so views of the returned reference stay valid.
const std::string& hash_to_group_dst() {
    static const std::string dst = "HashToGroup-" + std::string(oprf_context);
    return dst;
}
// This prefix ends without a hyphen, unlike the one above. Both spellings are hash input, so
// changing either changes derived values and existing records stop matching.
const std::string& derive_key_pair_dst() {
    static const std::string dst = "DeriveKeyPair" + std::string(oprf_context);
    return dst;
}

using Secret128 = base::SecretArray<element_size + envelope_size>;
using Ikm = base::SecretArray<3 * element_size>;

// Returns a bare std::unexpected, so one helper serves functions whose Result types hold different
// values.
std::unexpected<HandshakeError> fail(OpaqueError::Kind kind) {
    return std::unexpected(HandshakeError::opaque(OpaqueError{.kind = kind}));
}
std::unexpected<HandshakeError> library() { return fail(OpaqueError::Kind::Library); }
std::unexpected<HandshakeError> serialization() { return fail(OpaqueError::Kind::Serialization); }
std::unexpected<HandshakeError> invalid_login() { return fail(OpaqueError::Kind::InvalidLogin); }
std::unexpected<HandshakeError> wrong_size(const char* name, std::size_t expected, std::size_t actual) {
    return std::unexpected(HandshakeError::opaque(OpaqueError::size(name, expected, actual)));
}

// Big-endian: 0x0120 gives {0x01, 0x20}. Upper bits are dropped silently (65536 gives {0, 0}), so
// input of variable length has to pass fits_u16 first.
std::array<std::uint8_t, 2> be16(std::size_t n) {
    return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

bool fits_u16(ByteView bytes) { return bytes.size() <= 0xFFFF; }

// Despite its name this takes an offset. It returns a view into the same buffer, which must
// outlive it, and checks no bounds; callers check the size of the whole message beforehand.
ByteView first(ByteView bytes, std::size_t offset, std::size_t size) { return bytes.subspan(offset, size); }

// Reads exactly N bytes, so the caller must know that at least N are present; bytes after them are
// dropped.
template <std::size_t N>
std::array<std::uint8_t, N> copy_array(ByteView bytes) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

// Writes k * p; fails when p is not a valid element or the product is the
// identity (a zero scalar).
Result<void> scalar_mult(std::uint8_t* out, const Scalar& k, ByteView p) {
    // The size test has to come first, because libsodium reads a fixed 32 bytes from p.
    if (p.size() != element_size || crypto_scalarmult_ristretto255(out, k.data(), p.data()) != 0)
        return library();
    return {};
}

// Expands to 64 bytes, twice the width of a scalar, so that reduction modulo the group order
// leaves almost no bias. The result can still be zero, which the caller must handle.
Scalar hash_to_scalar(kdf::Parts message, ByteView dst) {
    Secret64 uniform;
    kdf::expand_message_xmd(message, dst, uniform.bytes);
    Scalar s;
    crypto_core_ristretto255_scalar_reduce(s.data(), uniform.data());
    return s;
}

// An empty identity means that the public key stands in for it. Both peers, at registration and at
// login, must make the same choice: naming an identity on one side and leaving it empty on the
// other gives different MAC input and the login fails.
ByteView or_key(ByteView identity, ByteView public_key) { return identity.empty() ? public_key : identity; }

// These three fields are framed with two-byte lengths in envelope_tag and preamble, so this check
// must run before either is reached.
Result<void> check_params(const Params& p) {
    if (!fits_u16(p.client_identity) || !fits_u16(p.server_identity) || !fits_u16(p.context))
        return serialization();
    return {};
}

// Extract("", concat(oprf_output, Stretch(oprf_output))).
Result<Secret64> randomized_password(ByteView password, const Scalar& blind, ByteView evaluated,
                                     Stretch stretch) {
    // A wrong password raises no error here. It gives a different but well-formed secret, and the
    // difference only shows when client_login_finish compares the envelope tag.
    auto output = oprf_finalize(password, blind, evaluated);
    if (!output) return std::unexpected(output.error());
    // The stretched value is extracted together with the raw output, so registration and login
    // must use the same stretch function with the same settings.
    auto stretched = stretch(*output);
    if (!stretched) return std::unexpected(stretched.error());
    return kdf::extract({}, {output->view(), stretched->view()});
}

// auth_key keys the envelope tag and goes no further, while export_key is handed to the caller on
// both registration and login.
struct EnvelopeKeys {
    Secret64 auth_key;
    Secret64 export_key;
    KeyPair client;
};

// Gives the same keys for the same inputs: login passes the nonce recovered from KE2 and gets back
// the key pair made at registration. This is why an envelope holds just a nonce and a tag, and no
// private key. The separate labels keep the three outputs independent of each other.
Result<EnvelopeKeys> envelope_keys(const Secret64& rwd, ByteView envelope_nonce) {
    EnvelopeKeys keys;
    kdf::expand(rwd.view(), {envelope_nonce, as_bytes("AuthKey")}, keys.auth_key.bytes);
    kdf::expand(rwd.view(), {envelope_nonce, as_bytes("ExportKey")}, keys.export_key.bytes);
    Secret32 seed;
    kdf::expand(rwd.view(), {envelope_nonce, as_bytes("PrivateKey")}, seed.bytes);
    auto client = derive_dh_key_pair(seed.view());
    if (!client) return std::unexpected(client.error());
    keys.client = *client;
    return keys;
}

// MAC over envelope_nonce and the CleartextCredentials.
Secret64 envelope_tag(const Secret64& auth_key, ByteView envelope_nonce, ByteView server_public_key,
                      ByteView server_identity, ByteView client_identity) {
    // The lengths fix where each identity ends. Server identity "ab" with client identity "c" is
    // framed as 2, ab, 1, c, while "a" with "bc" is framed as 1, a, 2, bc; without lengths both
    // would be abc. The nonce and public key have fixed sizes and need none.
    return kdf::hmac(auth_key.view(), {envelope_nonce, server_public_key, be16(server_identity.size()),
                                       server_identity, be16(client_identity.size()), client_identity});
}

// No nonce goes into this key, so the client can compute it before it has unmasked the envelope
// that carries the nonce.
Secret64 masking_key_of(const Secret64& rwd) {
    Secret64 key;
    kdf::expand(rwd.view(), {as_bytes("MaskingKey")}, key.bytes);
    return key;
}

// xor(Expand(masking_key, masking_nonce || "CredentialResponsePad"), in).
Secret128 apply_mask(ByteView masking_key, ByteView masking_nonce, ByteView in) {
    // XOR with the same pad undoes itself, so the server masks and the client unmasks with this
    // one function. The loop runs over the output's size, so the input must hold at least
    // element_size + envelope_size bytes.
    Secret128 out;
    kdf::expand(masking_key, {masking_nonce, as_bytes("CredentialResponsePad")}, out.bytes);
    for (std::size_t i = 0; i < out.size(); ++i) out.bytes[i] ^= in[i];
    return out;
}

Bytes preamble(ByteView context, ByteView client_identity, ByteView ke1, ByteView server_identity,
               ByteView credential_response, ByteView server_nonce, ByteView server_keyshare) {
    const ByteView label = as_bytes("OPAQUEv1-");
    // The parts array below holds views, so the encoded lengths need names that live as long as it
    // does; temporaries inside its initializer would be gone before the loops read them.
    const auto c = be16(context.size()), ci = be16(client_identity.size()), si = be16(server_identity.size());
    // Both peers must produce these bytes identically, so order and framing are part of the
    // protocol. With an empty context and 32-byte public keys as identities the size is 9 + 2 + 0
    // + 2 + 32 + 96 + 2 + 32 + 192 + 32 + 32 = 431 bytes.
    const ByteView parts[] = {label, c, context, ci, client_identity, ke1, si, server_identity,
                              credential_response, server_nonce, server_keyshare};
    std::size_t size = 0;
    for (ByteView part : parts) size += part.size();
    Bytes out(size);
    auto* at = out.data();
    for (ByteView part : parts) at = std::ranges::copy(part, at).out;
    return out;
}

// Expand-Label(secret, label, context, Nx) with the "OPAQUE-" label prefix.
Secret64 expand_label(const Secret64& secret, std::string_view label, ByteView context) {
    // Holds the two-byte output length and the one-byte label length, where 7 counts the
    // characters of "OPAQUE-". For "HandshakeSecret" this is {0, 64, 22}.
    const std::array<std::uint8_t, 3> head{0, static_cast<std::uint8_t>(hash_size),
                                           static_cast<std::uint8_t>(7 + label.size())};
    // One byte is enough because the contexts passed in are either empty or a 64-byte hash; a
    // context over 255 bytes would wrap.
    const std::uint8_t context_size = static_cast<std::uint8_t>(context.size());
    Secret64 out;
    kdf::expand(secret.view(), {head, as_bytes("OPAQUE-"), as_bytes(label), ByteView(&context_size, 1), context},
                out.bytes);
    return out;
}

// Both peers compute both MACs: the server sends its own in KE2 and keeps the client's to compare
// with KE3, and the client does the reverse.
struct AkeKeys {
    Secret64 server_mac;
    Secret64 client_mac;
    Secret64 session_key;
};

// DeriveKeys, then the server's MAC and the client's MAC over the transcript.
AkeKeys ake_keys(const Ikm& ikm, ByteView transcript) {
    Secret64 prk = kdf::extract({}, {ikm.view()});
    Secret64 transcript_hash = kdf::sha512({transcript});
    Secret64 handshake_secret = expand_label(prk, "HandshakeSecret", transcript_hash.view());
    AkeKeys keys;
    keys.session_key = expand_label(prk, "SessionKey", transcript_hash.view());
    // The MAC keys come from handshake_secret, while the session key is taken from prk directly,
    // so the key given to the caller is not the one that authenticates the handshake.
    Secret64 km2 = expand_label(handshake_secret, "ServerMAC", {});
    Secret64 km3 = expand_label(handshake_secret, "ClientMAC", {});
    keys.server_mac = kdf::hmac(km2.view(), {transcript_hash.view()});
    // The client's MAC also covers the server's MAC, so server_mac must be filled in before this
    // hash is taken.
    Secret64 full_hash = kdf::sha512({transcript, keys.server_mac.view()});
    keys.client_mac = kdf::hmac(km3.view(), {full_hash.view()});
    return keys;
}

// Offsets inside KE1 and KE2.
constexpr std::size_t ke1_keyshare = element_size + nonce_size;
// With 32-byte elements and nonces, KE2 holds the evaluated element at 0, the masking nonce at 32,
// 128 masked bytes at 64, the server nonce at 192, its key share at 224 and its MAC at 256.
constexpr std::size_t ke2_masking_nonce = element_size;
constexpr std::size_t ke2_masked = ke2_masking_nonce + nonce_size;
constexpr std::size_t ke2_nonce = credential_response_size;
constexpr std::size_t ke2_keyshare = ke2_nonce + nonce_size;
constexpr std::size_t ke2_mac = ke2_keyshare + element_size;

// Offsets inside a registration record.
constexpr std::size_t record_masking_key = element_size;
// The client public key is at 0, the masking key at 32 and the envelope, nonce before tag, runs
// from 96 to the end.
constexpr std::size_t record_envelope = record_masking_key + hash_size;

}  // namespace

// ---------------------------------------------------------------------------

Scalar random_scalar() {
    Scalar s;
    // Zero is drawn again because a zero blind makes scalar_mult fail and has no inverse for
    // oprf_finalize.
    do {
        Secret64 wide;
        random_bytes(wide.bytes);
        crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
    } while (sodium_is_zero(s.data(), s.size()));
    return s;
}

Result<KeyPair> derive_key_pair(ByteView seed, ByteView info) {
    if (!fits_u16(info)) return library();
    const auto info_size = be16(info.size());
    const auto& dst = derive_key_pair_dst();
    // The counter is wider than a byte because a byte is never above 255 and the loop would not
    // end. Its value is hashed in, so a zero scalar leads to a new candidate; in practice counter
    // 0 already returns.
    for (unsigned counter = 0; counter <= 255; ++counter) {
        const std::uint8_t c = static_cast<std::uint8_t>(counter);
        Scalar secret = hash_to_scalar({seed, info_size, info, ByteView(&c, 1)}, as_bytes(dst));
        if (sodium_is_zero(secret.data(), secret.size())) continue;
        KeyPair pair;
        pair.secret = secret;
        if (crypto_scalarmult_ristretto255_base(pair.public_key.data(), pair.secret.data()) != 0)
            return library();
        return pair;
    }
    return library();
}

// Its label differs from the one in oprf_key_pair, so one seed would give unrelated keys in the
// two roles.
Result<KeyPair> derive_dh_key_pair(ByteView seed) {
    return derive_key_pair(seed, as_bytes("OPAQUE-DeriveDiffieHellmanKeyPair"));
}

// A failure would take 256 zero scalars in a row, so in practice the first seed succeeds and the
// loop does not repeat.
KeyPair generate_key_pair() {
    for (;;) {
        Secret32 seed;
        random_bytes(seed.bytes);
        if (auto pair = derive_dh_key_pair(seed.view())) return *pair;
    }
}

// The size test must stay first, since the later conditions index the last byte and libsodium
// reads 32 bytes. The all-zero encoding is the identity, which is refused because multiplying it
// gives the identity whatever the scalar is.
Result<Element> decode_element(ByteView bytes) {
    // libsodium 1.0.18 accepts an encoding with the top bit set (such as a
    // second spelling of the identity), which no canonical element has.
    if (bytes.size() != element_size || (bytes[element_size - 1] & 0x80) != 0 ||
        crypto_core_ristretto255_is_valid_point(bytes.data()) != 1 || sodium_is_zero(bytes.data(), bytes.size()))
        return serialization();
    return copy_array<element_size>(bytes);
}

// Hashes the input to a point and multiplies it by the blind. The blind must be non-zero, and the
// caller must keep it, because oprf_finalize needs the same one.
Result<Element> oprf_blind(ByteView input, const Scalar& blind) {
    // Finalize frames the input with a two-byte length.
    if (!fits_u16(input)) return library();
    Secret64 uniform;
    kdf::expand_message_xmd({input}, as_bytes(hash_to_group_dst()), uniform.bytes);
    Secret32 point;  // a function of the password alone
    crypto_core_ristretto255_from_hash(point.data(), uniform.data());
    if (sodium_is_zero(point.data(), point.size())) return library();
    Element blinded;
    if (auto ok = scalar_mult(blinded.data(), blind, point.view()); !ok) return std::unexpected(ok.error());
    return blinded;
}

Result<Element> oprf_blind_evaluate(const Scalar& key, ByteView blinded_element) {
    // Decoding first separates the errors: a malformed element from the peer is reported as
    // Serialization, a failed multiplication as Library.
    auto blinded = decode_element(blinded_element);
    if (!blinded) return std::unexpected(blinded.error());
    Element evaluated;
    if (auto ok = scalar_mult(evaluated.data(), key, *blinded); !ok) return std::unexpected(ok.error());
    return evaluated;
}

Result<Secret64> oprf_finalize(ByteView input, const Scalar& blind, ByteView evaluated_element) {
    if (!fits_u16(input)) return library();
    auto evaluated = decode_element(evaluated_element);
    if (!evaluated) return std::unexpected(evaluated.error());
    Scalar inverse;
    // The inverse cancels the blind: for blind r, server key k and password point P, (1/r) * (k *
    // r * P) = k * P. The output therefore depends on the password and the key alone, and two runs
    // with different blinds agree. A zero blind fails here.
    if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind.data()) != 0) return library();
    Secret32 unblinded;
    if (auto ok = scalar_mult(unblinded.data(), inverse, *evaluated); !ok) return std::unexpected(ok.error());
    return kdf::sha512({be16(input.size()), input, be16(element_size), unblinded.view(), as_bytes("Finalize")});
}

// Adds no stretching; randomized_password then extracts from the same 64 bytes twice.
Result<Secret64> identity_stretch(const Secret64& oprf_output) { return oprf_output; }

// The key is computed again from the seed on each call, so none has to be stored per credential.
// The identifier and seed must stay the same from registration to login, or the client arrives at
// a different secret and cannot open its envelope.
Result<KeyPair> oprf_key_pair(const Secret64& oprf_seed, ByteView credential_identifier) {
    Secret32 seed;
    kdf::expand(oprf_seed.view(), {credential_identifier, as_bytes("OprfKey")}, seed.bytes);
    return derive_key_pair(seed.view(), as_bytes("OPAQUE-DeriveKeyPair"));
}

// ---------------------------------------------------------------------------
// Registration

Result<ClientRegistration> client_registration_start(ByteView password, const Scalar& blind) {
    // The blind is returned with the request because client_registration_finish needs it, along
    // with the same password.
    auto blinded = oprf_blind(password, blind);
    if (!blinded) return std::unexpected(blinded.error());
    ClientRegistration out;
    out.request = *blinded;
    out.blind = blind;
    return out;
}

Result<RegistrationResponse> server_registration_response(const ServerSetup& setup, ByteView request,
                                                          ByteView credential_identifier) {
    // The size must match exactly here, whereas decode_ke1 and decode_ke2 accept longer input.
    if (request.size() != registration_request_size)
        return wrong_size("registration request", registration_request_size, request.size());
    auto key = oprf_key_pair(setup.oprf_seed, credential_identifier);
    if (!key) return std::unexpected(key.error());
    auto evaluated = oprf_blind_evaluate(key->secret, request);
    if (!evaluated) return std::unexpected(evaluated.error());
    RegistrationResponse response;
    std::ranges::copy(*evaluated, response.begin());
    std::ranges::copy(setup.server.public_key, response.begin() + element_size);
    return response;
}

Result<RegistrationFinish> client_registration_finish(ByteView password, const Scalar& blind,
                                                      ByteView response, const Params& params,
                                                      const Secret32& envelope_nonce) {
    if (auto ok = check_params(params); !ok) return std::unexpected(ok.error());
    if (response.size() != registration_response_size)
        return wrong_size("registration response", registration_response_size, response.size());
    const ByteView evaluated = first(response, 0, element_size);
    const ByteView server_public_key = first(response, element_size, element_size);
    // Checks the server key before it is bound into the envelope tag. The evaluated element needs
    // no check here because oprf_finalize decodes it.
    if (auto key = decode_element(server_public_key); !key) return std::unexpected(key.error());

    auto rwd = randomized_password(password, blind, evaluated, params.stretch);
    if (!rwd) return std::unexpected(rwd.error());
    auto keys = envelope_keys(*rwd, envelope_nonce.view());
    if (!keys) return std::unexpected(keys.error());
    const ByteView client_public_key = keys->client.public_key;
    Secret64 tag = envelope_tag(keys->auth_key, envelope_nonce.view(), server_public_key,
                                or_key(params.server_identity, server_public_key),
                                or_key(params.client_identity, client_public_key));
    Secret64 masking_key = masking_key_of(*rwd);

    RegistrationFinish out;
    // The write order must match the record offsets above: 32 bytes of public key, 64 of masking
    // key, 32 of nonce and 64 of tag, 192 in all. The export key is returned beside the record and
    // is not part of it.
    auto* at = out.record.data();
    at = std::ranges::copy(client_public_key, at).out;
    at = std::ranges::copy(masking_key.bytes, at).out;
    at = std::ranges::copy(envelope_nonce.bytes, at).out;
    std::ranges::copy(tag.bytes, at);
    out.export_key = keys->export_key;
    return out;
}

// Lets server_login_start run its usual path and produce a KE2 of the usual shape without a real
// registration. The public key must be a valid element other than the identity, since the server
// multiplies it.
RegistrationRecord fake_record(const Element& client_public_key, const Secret64& masking_key) {
    RegistrationRecord record;  // zero envelope
    std::ranges::copy(client_public_key, record.data());
    std::ranges::copy(masking_key.bytes, record.data() + record_masking_key);
    return record;
}

// ---------------------------------------------------------------------------
// Login

ClientLoginRandom ClientLoginRandom::fresh() {
    // Gathers all randomness of one client login, which leaves client_login_start deterministic.
    // Take a new value for each login: the same value with the same password repeats KE1 exactly.
    ClientLoginRandom r;
    r.blind = random_scalar();
    random_bytes(r.nonce.bytes);
    random_bytes(r.keyshare_seed.bytes);
    return r;
}

ServerLoginRandom ServerLoginRandom::fresh() {
    ServerLoginRandom r;
    // A new masking nonce gives a new pad, so one record looks different in each response;
    // repeating it would repeat the pad.
    random_bytes(r.masking_nonce.bytes);
    random_bytes(r.nonce.bytes);
    random_bytes(r.keyshare_seed.bytes);
    return r;
}

Result<ClientLoginStart> client_login_start(ByteView password, const ClientLoginRandom& random) {
    auto blinded = oprf_blind(password, random.blind);
    if (!blinded) return std::unexpected(blinded.error());
    auto keyshare = derive_dh_key_pair(random.keyshare_seed.view());
    if (!keyshare) return std::unexpected(keyshare.error());

    ClientLoginStart out;
    auto* at = std::ranges::copy(*blinded, out.ke1.begin()).out;
    at = std::ranges::copy(random.nonce.bytes, at).out;
    std::ranges::copy(keyshare->public_key, at);
    out.state.blind = random.blind;
    out.state.keyshare_secret = keyshare->secret;
    // client_login_finish needs KE1 again, both for the transcript and to compare its blinded
    // element with the server's answer.
    out.state.ke1 = out.ke1;
    return out;
}

Result<Ke1> decode_ke1(ByteView bytes) {
    // Shorter input is refused, while bytes past ke1_size are ignored. Both elements are validated
    // here, so the server can use them without decoding errors later.
    if (bytes.size() < ke1_size) return wrong_size("ke1", ke1_size, bytes.size());
    if (auto e = decode_element(first(bytes, 0, element_size)); !e) return std::unexpected(e.error());
    if (auto e = decode_element(first(bytes, ke1_keyshare, element_size)); !e) return std::unexpected(e.error());
    return copy_array<ke1_size>(bytes);
}

Result<Ke2> decode_ke2(ByteView bytes) {
    if (bytes.size() < ke2_size) return wrong_size("ke2", ke2_size, bytes.size());
    if (auto e = decode_element(first(bytes, 0, element_size)); !e) return std::unexpected(e.error());
    // The masked server key cannot be checked yet; client_login_finish validates it once it has
    // been unmasked.
    if (auto e = decode_element(first(bytes, ke2_keyshare, element_size)); !e) return std::unexpected(e.error());
    return copy_array<ke2_size>(bytes);
}

Result<ServerLoginStart> server_login_start(const ServerSetup& setup, const RegistrationRecord& record,
                                            ByteView credential_identifier, ByteView ke1_bytes,
                                            const Params& params, const ServerLoginRandom& random) {
    if (auto ok = check_params(params); !ok) return std::unexpected(ok.error());
    auto ke1 = decode_ke1(ke1_bytes);
    if (!ke1) return std::unexpected(ke1.error());
    const ByteView client_keyshare = first(*ke1, ke1_keyshare, element_size);
    const ByteView record_bytes = record.view();
    const ByteView client_public_key = first(record_bytes, 0, element_size);

    auto key = oprf_key_pair(setup.oprf_seed, credential_identifier);
    if (!key) return std::unexpected(key.error());
    auto evaluated = oprf_blind_evaluate(key->secret, first(*ke1, 0, element_size));
    if (!evaluated) return std::unexpected(evaluated.error());

    ServerLoginStart out;
    Ke2& ke2 = out.ke2;
    std::ranges::copy(*evaluated, ke2.begin());
    std::ranges::copy(random.masking_nonce.bytes, ke2.begin() + ke2_masking_nonce);
    {
        Secret128 plain;
        std::ranges::copy(setup.server.public_key, plain.data());
        std::ranges::copy(record_bytes.subspan(record_envelope), plain.data() + element_size);
        // The masking key comes from the record, not from the password. The client derives its own
        // copy, and the two match only if it used the registered password.
        Secret128 masked = apply_mask(first(record_bytes, record_masking_key, hash_size),
                                      random.masking_nonce.view(), plain.view());
        std::ranges::copy(masked.bytes, ke2.begin() + ke2_masked);
    }
    auto keyshare = derive_dh_key_pair(random.keyshare_seed.view());
    if (!keyshare) return std::unexpected(keyshare.error());
    std::ranges::copy(random.nonce.bytes, ke2.begin() + ke2_nonce);
    std::ranges::copy(keyshare->public_key, ke2.begin() + ke2_keyshare);

    // Reads the evaluated element and masked part back out of KE2, so both must be written by now.
    // The MAC is left out because it is computed over this transcript.
    const Bytes transcript =
        preamble(params.context, or_key(params.client_identity, client_public_key), *ke1,
                 or_key(params.server_identity, setup.server.public_key),
                 first(ke2, 0, credential_response_size), random.nonce.view(), keyshare->public_key);
    // The three products must be in the order the client uses: key share with key share, server's
    // long-term key with client key share, server key share with client's long-term key. Each side
    // computes them from its own secrets and the other's public values.
    Ikm ikm;
    if (auto ok = scalar_mult(ikm.data(), keyshare->secret, client_keyshare); !ok)
        return std::unexpected(ok.error());
    if (auto ok = scalar_mult(ikm.data() + element_size, setup.server.secret, client_keyshare); !ok)
        return std::unexpected(ok.error());
    if (auto ok = scalar_mult(ikm.data() + 2 * element_size, keyshare->secret, client_public_key); !ok)
        return std::unexpected(ok.error());

    AkeKeys keys = ake_keys(ikm, transcript);
    std::ranges::copy(keys.server_mac.bytes, ke2.begin() + ke2_mac);
    // The expected MAC is stored so that server_login_finish only has to compare; the session key
    // waits in the state until the client has proved itself.
    out.state.expected_client_mac = keys.client_mac;
    out.state.session_key = keys.session_key;
    return out;
}

Result<ClientLoginFinish> client_login_finish(const ClientLoginState& state, ByteView password,
                                              ByteView ke2_bytes, const Params& params) {
    if (auto ok = check_params(params); !ok) return std::unexpected(ok.error());
    auto ke2 = decode_ke2(ke2_bytes);
    if (!ke2) return std::unexpected(ke2.error());
    const ByteView evaluated = first(*ke2, 0, element_size);
    const ByteView server_keyshare = first(*ke2, ke2_keyshare, element_size);
    // A server that echoes the blinded element evaluates with the key 1 and
    // could then test password guesses offline against our KE3.
    if (std::ranges::equal(evaluated, first(state.ke1, 0, element_size)))
        return fail(OpaqueError::Kind::ReflectedValue);

    auto rwd = randomized_password(password, state.blind, evaluated, params.stretch);
    if (!rwd) return std::unexpected(rwd.error());
    Secret64 masking_key = masking_key_of(*rwd);
    // With a wrong password these bytes are noise, so nothing taken from them may be relied on
    // until the tag matches.
    Secret128 plain = apply_mask(masking_key.view(), first(*ke2, ke2_masking_nonce, nonce_size),
                                 first(*ke2, ke2_masked, element_size + envelope_size));
    const ByteView server_public_key = first(plain.view(), 0, element_size);
    const ByteView envelope_nonce = first(plain.view(), element_size, nonce_size);
    const ByteView auth_tag = first(plain.view(), element_size + nonce_size, hash_size);

    auto env = envelope_keys(*rwd, envelope_nonce);
    if (!env) return std::unexpected(env.error());
    const ByteView client_public_key = env->client.public_key;
    const ByteView client_identity = or_key(params.client_identity, client_public_key);
    const ByteView server_identity = or_key(params.server_identity, server_public_key);
    Secret64 expected_tag =
        envelope_tag(env->auth_key, envelope_nonce, server_public_key, server_identity, client_identity);
    // Must come before the server key is decoded: after a wrong password that key is random bytes,
    // and decoding first would often report Serialization instead of InvalidLogin.
    if (!base::equal_ct(expected_tag.view(), auth_tag)) return invalid_login();
    if (auto key = decode_element(server_public_key); !key) return std::unexpected(key.error());

    const Bytes transcript = preamble(params.context, client_identity, state.ke1, server_identity,
                                      first(*ke2, 0, credential_response_size),
                                      first(*ke2, ke2_nonce, nonce_size), server_keyshare);
    // Same order as on the server, with the secret and public halves swapped, so both sides fill
    // the buffer with equal bytes.
    Ikm ikm;
    if (auto ok = scalar_mult(ikm.data(), state.keyshare_secret, server_keyshare); !ok)
        return std::unexpected(ok.error());
    if (auto ok = scalar_mult(ikm.data() + element_size, state.keyshare_secret, server_public_key); !ok)
        return std::unexpected(ok.error());
    if (auto ok = scalar_mult(ikm.data() + 2 * element_size, env->client.secret, server_keyshare); !ok)
        return std::unexpected(ok.error());

    AkeKeys keys = ake_keys(ikm, transcript);
    // Only a server holding the matching private keys can produce this MAC, so KE3 and the keys
    // are released after it matches.
    if (!base::equal_ct(keys.server_mac.view(), first(*ke2, ke2_mac, hash_size))) return invalid_login();
    ClientLoginFinish out;
    std::ranges::copy(keys.client_mac.bytes, out.ke3.begin());
    out.session_key = keys.session_key;
    out.export_key = env->export_key;
    return out;
}

Result<Secret64> server_login_finish(const ServerLoginState& state, ByteView ke3) {
    if (ke3.size() < ke3_size) return wrong_size("mac", ke3_size, ke3.size());
    // The session key is returned only after this match, which shows that the client derived the
    // same keys. Bytes past ke3_size are ignored.
    if (!base::equal_ct(state.expected_client_mac.view(), ke3.first(ke3_size))) return invalid_login();
    return state.session_key;
}

}  // namespace bv::crypto::opaque
