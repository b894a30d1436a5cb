#pragma once
// One deterministic login for the password-message fuzzers: fixed keys,
// blinds and nonces and identity stretching, so that a seed built from it
// stays valid from run to run and every input is judged the same way.

#include <bv/base/bytes.hpp>
#include <bv/crypto/opaque_core.hpp>

#include <cstdlib>

namespace bv::crypto::opaque::fuzz {

template <typename T>
T must(Result<T> result) {
    if (!result) std::abort();
    return std::move(*result);
}

template <std::size_t N>
base::SecretArray<N> filled(std::uint8_t value) {
    base::SecretArray<N> out;
    out.bytes.fill(value);
    return out;
}

inline Scalar scalar(std::uint8_t value) {
    Scalar s;
    s.bytes[0] = value;  // small, hence canonical and non-zero
    return s;
}

struct Fixture {
    Params params{.stretch = identity_stretch,
                  .client_identity = base::as_bytes("belvantor-controller"),
                  .server_identity = base::as_bytes("host identity key 32 bytes long!"),
                  .context = base::as_bytes("channel binding of 32 bytes ...!")};
    ByteView password = base::as_bytes("fuzz password");
    ByteView credential = base::as_bytes("random");
    ServerSetup setup;
    RegistrationRecord record;
    RegistrationRecord fake;
    ClientLoginStart client;
    ServerLoginRandom server_random;
    ServerLoginStart server;
    ServerLoginStart fake_server;
    ClientLoginFinish finish;

    Fixture() {
        setup.oprf_seed = filled<64>(1);
        setup.server = must(derive_dh_key_pair(filled<32>(2).view()));
        setup.fake = must(derive_dh_key_pair(filled<32>(3).view()));
        auto registration = must(client_registration_start(password, scalar(4)));
        auto response = must(server_registration_response(setup, registration.request, credential));
        record = must(client_registration_finish(password, registration.blind, response, params, filled<32>(5))).record;
        fake = fake_record(setup.fake.public_key, filled<64>(6));

        ClientLoginRandom client_random;
        client_random.blind = scalar(7);
        client_random.nonce = filled<32>(8);
        client_random.keyshare_seed = filled<32>(9);
        client = must(client_login_start(password, client_random));
        server_random.masking_nonce = filled<32>(10);
        server_random.nonce = filled<32>(11);
        server_random.keyshare_seed = filled<32>(12);
        server = must(server_login_start(setup, record, credential, client.ke1, params, server_random));
        fake_server = must(server_login_start(setup, fake, credential, client.ke1, params, server_random));
        finish = must(client_login_finish(client.state, password, server.ke2, params));
    }
};

// Two outcomes agree: both values equal, or both the same error.
template <typename T, typename Same>
bool same_outcome(const Result<T>& a, const Result<T>& b, Same same) {
    if (a.has_value() != b.has_value()) return false;
    return a ? same(*a, *b) : a.error() == b.error();
}

}  // namespace bv::crypto::opaque::fuzz
