// One worker of the multi-process store test: for the given number of cycles
// it adds one to two counters in "pins.txt" (its own pin and one shared by
// all workers) and begins and fails one attempt each of its own key and of
// the shared unknown key in "lockout.txt". With every update serialised by
// the lock files, W workers of C cycles leave counts C and W x C.
//
// Usage: bv_crypto_store_stress <folder> <worker number> <cycles>

#include <bv/crypto/lockout.hpp>
#include <bv/crypto/pin_store.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

using namespace bv::crypto;

namespace {

// A counter kept in the first eight bytes of a pin.
void add_one(PinMap& pins, const PinKey& key) {
    auto& pin = pins[key];
    std::uint64_t count = bv::base::get_be<std::uint64_t>(pin);
    ++count;
    for (int i = 7; i >= 0; --i, count >>= 8) pin[std::size_t(i)] = static_cast<std::uint8_t>(count);
}

// Counts every attempt and never locks.
constexpr LockoutPolicy counting_policy{std::numeric_limits<std::uint64_t>::max(), 1, 1,
                                        std::numeric_limits<std::uint32_t>::max(), 1};

bool begin_and_fail(Lockout& lockout, const LockoutKey& key, std::uint64_t now) {
    auto guard = begin_attempt(lockout, key, now);
    if (!guard) return false;
    finish_attempt(std::move(*guard), false);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bv_crypto_store_stress <folder> <worker number> <cycles>\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const auto worker = static_cast<std::uint32_t>(std::stoul(argv[2]));
    const int cycles = std::stoi(argv[3]);

    const PinStore pins{folder / std::string(pins_file_name)};
    const auto own_pin = PinKey::partner(worker + 1);
    const auto shared_pin = PinKey::address("shared");
    auto lockout = new_lockout(folder / std::string(lockout_file_name), counting_policy);
    PublicKey own_identity{};
    own_identity.fill(static_cast<std::uint8_t>(worker + 1));
    const auto own_key = LockoutKey::known(own_identity);

    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto updated = update_pins(pins, [&](PinMap& map) -> PinResult<void> {
            add_one(map, own_pin);
            add_one(map, shared_pin);
            return {};
        });
        if (!updated) {
            std::fprintf(stderr, "worker %u: %s\n", worker, updated.error().display().c_str());
            return 1;
        }
        const auto now = std::uint64_t(cycle);
        if (!begin_and_fail(*lockout, own_key, now) || !begin_and_fail(*lockout, LockoutKey::unknown(), now)) {
            std::fprintf(stderr, "worker %u: attempt refused in cycle %d\n", worker, cycle);
            return 1;
        }
        if (!read_pin(pins, own_pin) || !peek_lockout(*lockout, own_key)) {
            std::fprintf(stderr, "worker %u: read failed in cycle %d\n", worker, cycle);
            return 1;
        }
    }
    return 0;
}
