// Cost of the host password: one key stretching (Argon2id with the login's
// parameters) beside a registration and a whole login. A controller login
// runs two stretchings at once, so it should cost about one call.

#include <bv/crypto/opaque.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

namespace {

using namespace bv::crypto;
using bv::base::as_bytes;

constexpr std::string_view password = "correct horse battery staple";
const PublicKey host_key{1, 2, 3};
const std::array<std::uint8_t, 32> connection{4, 5, 6};

template <typename T>
T must(Result<T> result) {
    if (!result) std::abort();
    return std::move(*result);
}

void BM_Argon2idCall(benchmark::State& state) {
    const opaque::Secret64 input;
    for (auto _ : state) benchmark::DoNotOptimize(must(opaque_stretch(input)));
}
BENCHMARK(BM_Argon2idCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Registration(benchmark::State& state) {
    for (auto _ : state) {
        PasswordRecords records = new_password_records(host_key);
        if (!opaque_register(records, password_slot_random, as_bytes(password))) std::abort();
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_Registration)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both first messages, both answers, the two-slot check and the host's
// check of the third message.
void BM_ControllerLogin(benchmark::State& state) {
    PasswordRecords records = new_password_records(host_key);
    if (!opaque_register(records, password_slot_random, as_bytes(password))) std::abort();
    for (auto _ : state) {
        auto client = must(opaque_client_start(as_bytes(password)));
        auto server = must(opaque_server_start(records, client.ke1_random, client.ke1_preset, connection));
        auto match = must(opaque_client_finish(std::move(client.pending), as_bytes(password), server.ke2_random,
                                               server.ke2_preset, host_key, connection));
        if (!match) std::abort();
        if (must(opaque_server_finish(std::move(server.pending), match->slot, match->ke3)) != match->slot)
            std::abort();
    }
}
BENCHMARK(BM_ControllerLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

// The host's share of a login: no stretching at all.
void BM_HostLoginSteps(benchmark::State& state) {
    PasswordRecords records = new_password_records(host_key);
    if (!opaque_register(records, password_slot_random, as_bytes(password))) std::abort();
    auto client = must(opaque_client_start(as_bytes(password)));
    for (auto _ : state) {
        auto server = must(opaque_server_start(records, client.ke1_random, client.ke1_preset, connection));
        benchmark::DoNotOptimize(server);
    }
}
BENCHMARK(BM_HostLoginSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
