// Input batches from the controller, decoded and passed through the gate.
#include <algorithm>
#include <bv/net/input_format.hpp>
#include <cstdlib>

using namespace bv::net;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    const auto records = decode_input_batch(in);
    if (!records) return 0;
    check(size <= max_input_batch_size && records->size() <= size);

    // Every byte of a batch has a meaning, so encoding gives the input back.
    const auto again = encode_input_batch(*records);
    check(again.has_value() && std::ranges::equal(*again, in));

    const Instant t0{};
    InputGate gate = new_input_gate(true, t0);
    const auto passed = gate_input_batch(gate, *records, t0);
    check(passed.has_value() == (records->size() <= 500));
    if (passed) {
        for (const InputRecord& r : *passed) check(r.kind != InputKind::ReleaseAll);
        check(gate.pressed_buttons.size() <= button_count);
    }
    const std::size_t held = gate.pressed_keys.size() + gate.pressed_buttons.size();
    check(release_all_input(gate).size() == held);
    check(gate.pressed_keys.empty() && gate.pressed_buttons.empty());
    return 0;
}
