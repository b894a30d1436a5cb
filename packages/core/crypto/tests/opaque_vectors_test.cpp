// Published test vectors: RFC 9497 appendix A.1.1 (OPRF, ristretto255-SHA512,
// mode 0) and RFC 9807 appendix C (OPAQUE-3DH with ristretto255, identity
// key stretching): the real vectors 1 and 2 and fake vector 1.

#include <bv/base/bytes.hpp>
#include <bv/crypto/opaque_core.hpp>

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <string_view>

using namespace bv::crypto::opaque;
using bv::base::as_bytes;
using bv::base::Bytes;
using bv::base::ByteView;
using bv::base::to_hex;

namespace {

// A parse failure is recorded as a non-fatal failure and yields empty Bytes, so the caller runs on
// and its own comparisons fail as well. ASSERT_TRUE could not be used here, because googletest
// allows it only in functions that return void.
Bytes hex(std::string_view text) {
    auto bytes = bv::base::from_hex(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(Bytes{});
}

// N is the exact byte count the vector must have, so a constant that lost or gained digits is
// reported here with its text and not as a puzzling mismatch further down.
template <std::size_t N>
bv::base::SecretArray<N> secret(std::string_view text) {
    Bytes bytes = hex(text);
    EXPECT_EQ(bytes.size(), N) << text;
    bv::base::SecretArray<N> out;
    // The smaller of the two sizes bounds the copy. With N = 32 and a text of 62 digits, 31 bytes
    // are copied and nothing is read past the end of the source; a longer text is cut at N.
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.data());
    return out;
}

// Going through secret<32> gives public elements the same length check as the secret values. The
// temporary array lives until the end of the full expression, so it is still there while its bytes
// are copied.
Element element(std::string_view text) {
    Element out;
    std::ranges::copy(secret<32>(text).bytes, out.begin());
    return out;
}

// Returning std::string makes EXPECT_EQ against the const char* constants compare characters and
// not pointers. The vectors are written in lower case, so to_hex has to produce lower case for any
// of them to match.
std::string hex_of(ByteView bytes) { return to_hex(bytes); }

// The two real vectors and the fake one share this context. It reaches both client and server
// through the same Params object in each test.
constexpr std::string_view context = "OPAQUE-POC";

// ---------------------------------------------------------------------------
// RFC 9497 A.1.1

constexpr const char* oprf_seed_hex = "a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3";
// Goes into the derivation together with the seed; the expected key below holds for just this pair
// of values.
constexpr const char* oprf_key_info_hex = "74657374206b6579";
// Serves twice: as the expected result of the derivation test and as the server key of the
// evaluation test. The second test therefore still checks evaluation on its own when the
// derivation is broken.
constexpr const char* oprf_sksm = "5ebcea5ee37023ccb9fc2d2019f9d7737be85591ae8652ffa9ef0f4d37063b0e";
// A fixed scalar in place of a random blind, used for both inputs, which makes the blinded
// elements reproducible.
constexpr const char* oprf_blind_hex = "64d37aed22a27f5191de1c1d69fadb899d8862b58eb4220029e036ec4c1f6706";

// One run of the protocol in hex: the client's input, what it sends, what the server returns, and
// the final hash. The two elements are 32 bytes each and the output is 64 bytes, which is why its
// literal is split in two.
struct OprfVector {
    const char* input;
    const char* blinded;
    const char* evaluated;
    const char* output;
};

// The first input is a single zero byte and the second is 17 bytes long. The blinded and evaluated
// values belong to the fixed blind and key above, while the output depends on the input and key
// alone, since finalizing takes the blind out again.
constexpr OprfVector oprf_vectors[] = {
    {"00", "609a0ae68c15a3cf6903766461307e5c8bb2f95e7e6550e1ffa2dc99e412803c",
     "7ec6578ae5120958eb2db1745758ff379e77cb64fe77b0b2d8cc917ea0869c7e",
     "527759c3d9366f277d8c6020418d96bb393ba2afb20ff90df23fb7708264e2f3"
     "ab9135e3bd69955851de4b1f9fe8a0973396719b7912ba9ee8aa7d0b5e24bcf6"},
    {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", "da27ef466870f5f15296299850aa088629945a17d1f5b7f5ff043f76b3c06418",
     "b4cbf5a4f1eeda5a63ce7b77c7d23f461db3fcab0dd28e4e17cecb5c90d02c25",
     "f4a74c9c592497375e796aa837e907b1a045d34306a749db9f34221f7e750cb4"
     "f2a6413a6bf6fa5e19ba6348eb673934a722a7ede2e7621306d18951e7cf2c73"},
};

// Compares the derived secret with the constant, then checks the public half by computing it again
// from that secret with libsodium. This ties the two halves of the pair together without needing a
// constant for the public key.
TEST(OprfVectors, DeriveKeyPairGivesTheServerKey) {
    auto pair = derive_key_pair(hex(oprf_seed_hex), hex(oprf_key_info_hex));
    ASSERT_TRUE(pair);
    EXPECT_EQ(hex_of(pair->secret.view()), oprf_sksm);
    Element expected_public;
    // The call returns nonzero for a zero scalar, and expected_public would then be no usable
    // reference, so the test stops before comparing.
    ASSERT_EQ(crypto_scalarmult_ristretto255_base(expected_public.data(), pair->secret.data()), 0);
    EXPECT_EQ(pair->public_key, expected_public);
}

// Runs the three steps as client and server would, feeding each step the computed result of the
// one before and not the constant. One wrong step thus also spoils the later ones, and the first
// mismatch reported for an input is the one to look at.
TEST(OprfVectors, BlindEvaluateFinalize) {
    const Scalar key = secret<32>(oprf_sksm);
    const Scalar blind = secret<32>(oprf_blind_hex);
    for (const auto& v : oprf_vectors) {
        // Adds the input to each failure message in this round, since the same lines run for both
        // vectors.
        SCOPED_TRACE(v.input);
        const Bytes input = hex(v.input);
        auto blinded = oprf_blind(input, blind);
        ASSERT_TRUE(blinded);
        EXPECT_EQ(hex_of(*blinded), v.blinded);
        auto evaluated = oprf_blind_evaluate(key, *blinded);
        ASSERT_TRUE(evaluated);
        EXPECT_EQ(hex_of(*evaluated), v.evaluated);
        // The blind must be the one used for oprf_blind, because finalizing multiplies by its
        // inverse. Another scalar would leave a factor in the element and change the hash. The
        // input is needed a second time because it is hashed along with the unblinded element.
        auto output = oprf_finalize(input, blind, *evaluated);
        ASSERT_TRUE(output);
        EXPECT_EQ(hex_of(output->view()), v.output);
    }
}

// ---------------------------------------------------------------------------
// RFC 9807 appendix C, real vectors 1 (no identities) and 2 ("alice", "bob")

struct RealVector {
    const char* name;
    // An empty string means that no identity was given; RFC 9807 then puts the party's public key
    // in its place. The identities are hex like the other fields.
    const char* client_identity;
    const char* server_identity;
    // The record the client sends to the server at the end of registration, 192 bytes. The
    // envelope nonce stands at byte 96, after the client public key (32 bytes) and the masking key
    // (64 bytes).
    const char* registration_upload;
    // The server's login answer, 320 bytes. The masking nonce follows the 32-byte evaluated
    // element, and the server nonce starts at byte 192, after 128 bytes of masked response, so
    // both inputs can be found in the literal when a mismatch has to be located.
    const char* ke2;
    const char* ke3;
    // Checked against the result of the client and of the server, so it also proves that the two
    // sides agree.
    const char* session_key;
};

// Inputs and outputs the two vectors share.
constexpr const char* real_oprf_seed =
    "f433d0227b0b9dd54f7c4422b600e764e47fb503f1f9a0f0a47c6606b0"
    "54a7fdc65347f1a08f277e22358bbabe26f823fca82c7848e9a75661f4ec5d5c1989e"
    "f";
// Selects the client's OPRF key under the server's seed. Registration and login have to pass the
// same identifier, or the password would give a different OPRF output at login and the envelope
// would not open.
constexpr const char* real_credential_identifier = "31323334";
constexpr const char* real_password = "436f7272656374486f72736542617474657279537461706c65";
// Reappears unchanged inside both registration uploads, directly before the final 64-byte tag.
constexpr const char* real_envelope_nonce =
    "ac13171b2f17bc2c74997f0fce1e1f35bec6b91fe2e12dbd323d2"
    "3ba7a38dfec";
constexpr const char* real_masking_nonce =
    "38fe59af0df2c79f57b8780278f5ae47355fe1f817119041951c80"
    "f612fdfc6d";
constexpr const char* real_server_private_key =
    "47451a85372f8b3537e249d7b54188091fb18edde78094b43"
    "e2ba42b5eb89f0d";
constexpr const char* real_server_public_key =
    "b2fe7af9f48cc502d016729d2fe25cdd433f2c4bc904660b2a"
    "382c9b79df1a78";
constexpr const char* real_server_nonce =
    "71cd9960ecef2fe0d0f7494986fa3d8b2bb01963537e60efb13981e"
    "138e3d4a1";
constexpr const char* real_client_nonce =
    "da7e07376d6d6f034cfa9bb537d11b8c6b4238c334333d1f0aebb38"
    "0cae6a6cc";
// The ephemeral key pair is derived from this seed, so fixing the seed also fixes the key share at
// the end of KE1.
constexpr const char* real_client_keyshare_seed =
    "82850a697b42a505f5b68fcdafce8c31f0af2b581f063cf"
    "1091933541936304b";
constexpr const char* real_server_keyshare_seed =
    "05a4f54206eef1ba2f615bc0aa285cb22f26d1153b5b40a"
    "1e85ff80da12f982f";
// Registration and login use different blinds, yet both must arrive at the same OPRF output,
// because the blind cancels out. The request below and the start of KE1 differ for this reason.
constexpr const char* real_blind_registration =
    "76cfbfe758db884bebb33582331ba9f159720ca8784a2a070"
    "a265d9c2d6abe01";
constexpr const char* real_blind_login =
    "6ecc102d2e7a7cf49617aad7bbe188556792d4acd60a1a8a8d2b65d4"
    "b0790308";
// An intermediate value that no message carries. Checking it separately tells a wrong key
// derivation from a wrong evaluation.
constexpr const char* real_oprf_key =
    "5d4c6a8b7c7138182afb4345d1fae6a9f18a1744afbcc3854f8f5a2b4b4"
    "c6d05";
constexpr const char* real_registration_request =
    "5059ff249eb1551b7ce4991f3336205bde44a105a032e74"
    "7d21bf382e75f7a71";
// The evaluated element (32 bytes) followed by the server public key, which can be recognised from
// byte 32 on.
constexpr const char* real_registration_response =
    "7408a268083e03abc7097fc05b587834539065e86fb0c7"
    "b6342fcf5e01e5b019b2fe7af9f48cc502d016729d2fe25cdd433f2c4bc904660b2a3"
    "82c9b79df1a78";
// 96 bytes in three equal parts: the blinded element, the client nonce (the start of the second
// literal) and the client key share.
constexpr const char* real_ke1 =
    "c4dedb0ba6ed5d965d6f250fbe554cd45cba5dfcce3ce836e4aee778aa3cd44d"
    "da7e07376d6d6f034cfa9bb537d11b8c6b4238c334333d1f0aebb380cae6a6cc6e29b"
    "ee50701498605b2c085d7b241ca15ba5c32027dd21ba420b94ce60da326";
// Expected twice for each vector, once when registration finishes and once when login finishes. It
// is the same with and without identities, so it must not depend on them.
constexpr const char* real_export_key =
    "1ef15b4fa99e8a852412450ab78713aad30d21fa6966c9b8c9fb3262a"
    "970dc62950d4dd4ed62598229b1b72794fc0335199d9f7fcc6eaedde92cc04870e63f"
    "16";

// The two uploads are equal up to their last 64 bytes, the envelope's authentication tag, because
// that tag is the part of the record that covers the identities. A failure in vector 2 alone
// therefore points to the handling of identities.
constexpr RealVector real_vectors[] = {
    {"real vector 1", "", "",
     "76a845464c68a5d2f7e442436bb1424953b17d3e2e289ccb"
     "accafb57ac5c36751ac5844383c7708077dea41cbefe2fa15724f449e535dd7dd562e"
     "66f5ecfb95864eadddec9db5874959905117dad40a4524111849799281fefe3c51fa8"
     "2785c5ac13171b2f17bc2c74997f0fce1e1f35bec6b91fe2e12dbd323d23ba7a38dfe"
     "c634b0f5b96109c198a8027da51854c35bee90d1e1c781806d07d49b76de6a28b8d9e"
     "9b6c93b9f8b64d16dddd9c5bfb5fea48ee8fd2f75012a8b308605cdd8ba5",
     "7e308140890bcde30cbcea28b01ea1ecfbd077cff62c4def8efa075aabcbb471"
     "38fe59af0df2c79f57b8780278f5ae47355fe1f817119041951c80f612fdfc6dd6ec6"
     "0bcdb26dc455ddf3e718f1020490c192d70dfc7e403981179d8073d1146a4f9aa1ced"
     "4e4cd984c657eb3b54ced3848326f70331953d91b02535af44d9fedc80188ca46743c"
     "52786e0382f95ad85c08f6afcd1ccfbff95e2bdeb015b166c6b20b92f832cc6df01e0"
     "b86a7efd92c1c804ff865781fa93f2f20b446c8371b671cd9960ecef2fe0d0f749498"
     "6fa3d8b2bb01963537e60efb13981e138e3d4a1c4f62198a9d6fa9170c42c3c71f197"
     "1b29eb1d5d0bd733e40816c91f7912cc4a660c48dae03e57aaa38f3d0cffcfc21852e"
     "bc8b405d15bd6744945ba1a93438a162b6111699d98a16bb55b7bdddfe0fc5608b23d"
     "a246e7bd73b47369169c5c90",
     "4455df4f810ac31a6748835888564b536e6da5d9944dfea9e34defb9575fe5e2"
     "661ef61d2ae3929bcf57e53d464113d364365eb7d1a57b629707ca48da18e442",
     "42afde6f5aca0cfa5c163763fbad55e73a41db6b41bc87b8e7b62214"
     "a8eedc6731fa3cb857d657ab9b3764b89a84e91ebcb4785166fbb02cedfcbdfda215b"
     "96f"},
    {"real vector 2", "616c696365", "626f62",
     "76a845464c68a5d2f7e442436bb1424953b17d3e2e289ccb"
     "accafb57ac5c36751ac5844383c7708077dea41cbefe2fa15724f449e535dd7dd562e"
     "66f5ecfb95864eadddec9db5874959905117dad40a4524111849799281fefe3c51fa8"
     "2785c5ac13171b2f17bc2c74997f0fce1e1f35bec6b91fe2e12dbd323d23ba7a38dfe"
     "c1ac902dc5589e9a5f0de56ad685ea8486210ef41449cd4d8712828913c5d2b680b2b"
     "3af4a26c765cff329bfb66d38ecf1d6cfa9e7a73c222c6efe0d9520f7d7c",
     "7e308140890bcde30cbcea28b01ea1ecfbd077cff62c4def8efa075aabcbb471"
     "38fe59af0df2c79f57b8780278f5ae47355fe1f817119041951c80f612fdfc6dd6ec6"
     "0bcdb26dc455ddf3e718f1020490c192d70dfc7e403981179d8073d1146a4f9aa1ced"
     "4e4cd984c657eb3b54ced3848326f70331953d91b02535af44d9fea502150b67fe367"
     "95dd8914f164e49f81c7688a38928372134b7dccd50e09f8fed9518b7b2f94835b3c4"
     "fe4c8475e7513f20eb97ff0568a39caee3fd6251876f71cd9960ecef2fe0d0f749498"
     "6fa3d8b2bb01963537e60efb13981e138e3d4a1c4f62198a9d6fa9170c42c3c71f197"
     "1b29eb1d5d0bd733e40816c91f7912cc4a292371e7809a9031743e943fb3b56f51de9"
     "03552fc91fba4e7419029951c3970b2e2f0a9dea218d22e9e4e0000855bb6421aa361"
     "0d6fc0f4033a6517030d4341",
     "7a026de1d6126905736c3f6d92463a08d209833eb793e46d0f7f15b3e0f62c76"
     "43763c02bbc6b8d3d15b63250cae98171e9260f1ffa789750f534ac11a0176d5",
     "ae7951123ab5befc27e62e63f52cf472d6236cb386c968cc47b7e34f"
     "866aa4bc7638356a73cfce92becf39d6a7d32a1861f12130e824241fe6cab34fbd471"
     "a57"},
};

// Plays registration and then login for each vector, with every random value taken from the
// constants. Messages and state are passed on as computed, so the steps must stay in this order.
// Each ASSERT guards a dereference below it and ends the whole test, including a vector still to
// come.
TEST(OpaqueVectors, RealRegistrationAndLogin) {
    for (const auto& v : real_vectors) {
        SCOPED_TRACE(v.name);
        const Bytes password = hex(real_password);
        const Bytes credential = hex(real_credential_identifier);
        const Bytes client_identity = hex(v.client_identity);
        const Bytes server_identity = hex(v.server_identity);
        // One Params object serves registration and login on both sides. A difference in
        // identities, context or stretching between them would change the tags and keys, and the
        // login would fail. The vectors assume identity stretching, so another stretch function
        // could not reproduce them.
        const Params params{.stretch = identity_stretch,
                            .client_identity = client_identity,
                            .server_identity = server_identity,
                            .context = as_bytes(context)};
        ServerSetup setup;
        setup.oprf_seed = secret<64>(real_oprf_seed);
        // The two halves of the key pair are set separately from the vector, so they must belong
        // together: the public half goes out in the registration response, while the secret half
        // is used in the key exchange.
        setup.server.secret = secret<32>(real_server_private_key);
        setup.server.public_key = element(real_server_public_key);

        auto oprf_key = oprf_key_pair(setup.oprf_seed, credential);
        ASSERT_TRUE(oprf_key);
        EXPECT_EQ(hex_of(oprf_key->secret.view()), real_oprf_key);

        auto registration = client_registration_start(password, secret<32>(real_blind_registration));
        ASSERT_TRUE(registration);
        EXPECT_EQ(hex_of(registration->request), real_registration_request);
        auto response = server_registration_response(setup, registration->request, credential);
        ASSERT_TRUE(response);
        EXPECT_EQ(hex_of(*response), real_registration_response);
        // Needs the blind kept from the start of registration to undo the blinding of the
        // response, and the password again for the final hash.
        auto record = client_registration_finish(password, registration->blind, *response, params,
                                                 secret<32>(real_envelope_nonce));
        ASSERT_TRUE(record);
        EXPECT_EQ(hex_of(record->record.view()), v.registration_upload);
        EXPECT_EQ(hex_of(record->export_key.view()), real_export_key);

        // Collects the random values of a client login in one place, which lets the test fix them
        // all before the first message is made.
        ClientLoginRandom client_random;
        client_random.blind = secret<32>(real_blind_login);
        client_random.nonce = secret<32>(real_client_nonce);
        client_random.keyshare_seed = secret<32>(real_client_keyshare_seed);
        auto ke1 = client_login_start(password, client_random);
        ASSERT_TRUE(ke1);
        EXPECT_EQ(hex_of(ke1->ke1), real_ke1);

        ServerLoginRandom server_random;
        server_random.masking_nonce = secret<32>(real_masking_nonce);
        server_random.nonce = secret<32>(real_server_nonce);
        server_random.keyshare_seed = secret<32>(real_server_keyshare_seed);
        // Uses the record just produced by the client, not the published upload, and so also shows
        // that registration output is accepted as login input.
        auto ke2 = server_login_start(setup, record->record, credential, ke1->ke1, params, server_random);
        ASSERT_TRUE(ke2);
        EXPECT_EQ(hex_of(ke2->ke2), v.ke2);

        // The client takes up the state it kept from KE1. Before it can answer, it has to unmask
        // the response, open the envelope with the password and check the server's MAC; a wrong
        // byte in any of these gives an error and no KE3.
        auto ke3 = client_login_finish(ke1->state, password, ke2->ke2, params);
        ASSERT_TRUE(ke3) << ke3.error().debug();
        EXPECT_EQ(hex_of(ke3->ke3), v.ke3);
        EXPECT_EQ(hex_of(ke3->session_key.view()), v.session_key);
        // Login recovers the same export key that registration gave, though this time from the
        // envelope sent back by the server.
        EXPECT_EQ(hex_of(ke3->export_key.view()), real_export_key);

        // The server releases its session key after comparing KE3 with the value it expects from
        // its own login state.
        auto server_key = server_login_finish(ke2->state, ke3->ke3);
        ASSERT_TRUE(server_key);
        EXPECT_EQ(hex_of(server_key->view()), v.session_key);
    }
}

// ---------------------------------------------------------------------------
// RFC 9807 appendix C, fake vector 1: the answer for an unregistered client

TEST(OpaqueVectors, FakeRecordAnswer) {
    // With no registration there is no client side to play, so the test feeds a ready KE1 to the
    // server and ends at KE2.
    const Bytes client_identity = hex("616c696365");
    const Bytes server_identity = hex("626f62");
    const Params params{.stretch = identity_stretch,
                        .client_identity = client_identity,
                        .server_identity = server_identity,
                        .context = as_bytes(context)};
    ServerSetup setup;
    setup.oprf_seed = secret<64>(
        "743fc168d1f826ad43738933e5adb23da6fb95f95a1b069f0daa0522d0"
        "a78b617f701fc6aa46d3e7981e70de7765dfcd6b1e13e3369a582eb8dc456b10aa53b"
        "0");
    setup.server.secret = secret<32>(
        "c788585ae8b5ba2942b693b849be0c0426384e41977c18d2e"
        "81fbe30fd7c9f06");
    setup.server.public_key = element(
        "825f832667480f08b0c9069da5083ac4d0e9ee31b49c4e0310"
        "031fea04d52966");
    // This key and the masking key after it are the two inputs of fake_record. They take the place
    // of values that a registration would have produced.
    const Element client_public_key = element(
        "84f43f9492e19c22d8bdaa4447cc3d4db1cdb5427a9f852c47"
        "07921212c36251");
    const Secret64 masking_key = secret<64>(
        "39ebd51f0e39a07a1c2d2431995b0399bca9996c5d10014d6ebab445"
        "3dc10ce5cef38ed3df6e56bfff40c2d8dd4671c2b4cf63c3d54860f31fe40220d690b"
        "b71");
    // Given as a finished message, because the vector has no password or blind from which to build
    // it.
    const Bytes ke1 = hex(
        "b0a26dcaca2230b8f5e4b1bcab9c84b586140221bb8b2848486874b0be448905"
        "42d4e61ed3f8d64cdd3b9d153343eca15b9b0d5e388232793c6376bd2d9cfd0ab641d"
        "7f20a245a09f1d4dbb6e301661af7f352beb0791d055e48d3645232f77f");

    ServerLoginRandom random;
    random.masking_nonce = secret<32>(
        "9c035896a043e70f897d87180c543e7a063b83c1bb728fbd189c61"
        "9e27b6e5a6");
    random.nonce = secret<32>(
        "1e10f6eeab2a7a420bf09da9b27a4639645622c46358de9cf7ae813"
        "055ae2d12");
    random.keyshare_seed = secret<32>(
        "360b0937f47d45f6123a4d8f0d0c0814b6120d840ebb8bc"
        "5b4f6b62df07f78c2");

    // The fake record goes through the same function as a real one, with a credential identifier
    // as usual. That is what gives the answer the form of a genuine login answer.
    auto ke2 = server_login_start(setup, fake_record(client_public_key, masking_key), hex("31323334"), ke1,
                                  params, random);
    ASSERT_TRUE(ke2) << ke2.error().debug();
    // 320 bytes, as long as KE2 in the real vectors, and with the masking nonce again at byte 32
    // and the server nonce at byte 192.
    EXPECT_EQ(hex_of(ke2->ke2),
              "928f79ad8df21963e91411b9f55165ba833dea918f441db967cdc09521d22925"
              "9c035896a043e70f897d87180c543e7a063b83c1bb728fbd189c619e27b6e5a632b5a"
              "b1bff96636144faa4f9f9afaac75dd88ea99cf5175902ae3f3b2195693f165f11929b"
              "a510a5978e64dcdabecbd7ee1e4380ce270e58fea58e6462d92964a1aaef72698bca1"
              "c673baeb04cc2bf7de5f3c2f5553464552d3a0f7698a9ca7f9c5e70c6cb1f706b2f17"
              "5ab9d04bbd13926e816b6811a50b4aafa9799d5ed7971e10f6eeab2a7a420bf09da9b"
              "27a4639645622c46358de9cf7ae813055ae2d1298251c5ba55f6b0b2d58d9ff0c88fe"
              "4176484be62a96db6e2a8c4d431bd1bf27fe6c1d0537603835217d42ebf7b25819827"
              "32e74892fd28211b31ed33863f0beaf75ba6f59474c0aaf9d78a60a9b2f4cd24d7ab5"
              "4131b3c8efa192df6b72db4c");
}

}  // namespace
