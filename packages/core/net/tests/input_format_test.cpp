#include <gtest/gtest.h>

#include <bv/net/input_format.hpp>
#include <chrono>
#include <vector>

using namespace bv::net;
using namespace std::chrono_literals;
using Kind = InputBatchError::Kind;
using Records = std::vector<InputRecord>;

namespace bv::net {
void PrintTo(const InputRecord& r, std::ostream* os) {
    *os << "{kind " << int(r.kind) << ", " << int(r.detail) << ", " << r.first << ", " << r.second << "}";
}
void PrintTo(const InputBatchError& e, std::ostream* os) { *os << e.display(); }
}  // namespace bv::net

namespace {

const Instant t0{};

Records moves(std::size_t n) { return Records(n, InputRecord::move(1, 2)); }

Records gate(InputGate& g, const Records& records, Instant now) {
    auto r = gate_input_batch(g, records, now);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Records{};
}

}  // namespace

TEST(InputRecord, IsSixBytesLaidOutAsKindByteAndTwoHalfWords) {
    const InputRecord r = InputRecord::key(0xE04B, true);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&r);
    EXPECT_EQ(Bytes(raw, raw + 6), (Bytes{3, 1, 0x4B, 0xE0, 0, 0}));
    EXPECT_EQ(InputRecord::wheel(-1, 2).dx(), -1);
    EXPECT_EQ(InputRecord::wheel(-1, 2).dy(), 2);
}

TEST(InputBatch, DecodesEveryEventType) {
    struct Case {
        Bytes bytes;
        Records records;
    };
    const Case cases[] = {
        {{}, {}},
        {{1, 0x02, 0x80, 0x01, 0x68}, {InputRecord::move(640, 360)}},
        {{4, 0xE0, 0x4B, 1}, {InputRecord::key(0xE04B, true)}},
        {{4, 0x00, 0x1E, 0}, {InputRecord::key(0x1E, false)}},
        {{2, 4, 1}, {InputRecord::button(4, true)}},
        {{2, 0, 0}, {InputRecord::button(0, false)}},
        {{3, 0xFF, 0xFF, 0x00, 0x78}, {InputRecord::wheel(-1, 120)}},
        {{5}, {InputRecord::release_all()}},
        {{5, 2, 1, 1, 5, 1, 0, 5, 0, 2, 5},
         {InputRecord::release_all(), InputRecord::button(1, true), InputRecord::release_all(),
          InputRecord::move(5, 2), InputRecord::release_all()}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_input_batch(c.bytes), c.records) << bv::base::to_hex(c.bytes);
        EXPECT_EQ(encode_input_batch(c.records), c.bytes) << bv::base::to_hex(c.bytes);
    }
}

TEST(InputBatch, RefusesTheWholeBatchOnTheFirstBadEvent) {
    struct Case {
        Bytes bytes;
        InputBatchError error;
    };
    const Case cases[] = {
        {{2, 5, 1}, {Kind::BadEventValue}},
        {{2, 0, 2}, {Kind::BadEventValue}},
        {{4, 0, 30, 2}, {Kind::BadEventValue}},
        {{6}, {Kind::BadEventType, 6}},
        {{0}, {Kind::BadEventType, 0}},
        {{5, 0xFF}, {Kind::BadEventType, 0xFF}},
        {{1, 0, 1}, {Kind::TruncatedEvent}},
        {{2, 0}, {Kind::TruncatedEvent}},
        {{3, 0, 0, 0}, {Kind::TruncatedEvent}},
        {{4, 0, 30}, {Kind::TruncatedEvent}},
        {{1, 0, 0, 0, 0, 2, 0, 1, 4}, {Kind::TruncatedEvent}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_input_batch(c.bytes), std::unexpected(c.error)) << bv::base::to_hex(c.bytes);
}

TEST(InputBatch, DecodesAtMost1024Bytes) {
    EXPECT_EQ(decode_input_batch(Bytes(1024, 5)), Records(1024, InputRecord::release_all()));
    // The length is checked before any event is read.
    EXPECT_EQ(decode_input_batch(Bytes(1025, 5)), std::unexpected(InputBatchError{Kind::BatchTooLong}));
    EXPECT_EQ(decode_input_batch(Bytes(1025, 0xFF)), std::unexpected(InputBatchError{Kind::BatchTooLong}));
}

TEST(InputBatch, EncodesAtMost1024Bytes) {
    const auto full = encode_input_batch(moves(max_input_batch_events));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->size(), 1020u);
    EXPECT_EQ(encode_input_batch(moves(205)), std::unexpected(InputBatchError{Kind::BatchTooLong}));
    Records exact = moves(204);
    exact.insert(exact.end(), 4, InputRecord::release_all());
    EXPECT_EQ(encode_input_batch(exact)->size(), 1024u);
    exact.push_back(InputRecord::release_all());
    EXPECT_FALSE(encode_input_batch(exact).has_value());
}

TEST(InputBatch, ErrorTexts) {
    EXPECT_EQ(InputBatchError({Kind::BadEventType, 6}).display(), "bad input event type 6");
    EXPECT_EQ(GateError(GateError::TooManyEvents).display(), "too many input events: stopped");
}

TEST(InputGate, FullGatePassesFiveHundredEventsThenRefills2000PerSecond) {
    InputGate g = new_input_gate(true, t0);
    EXPECT_EQ(gate(g, moves(300), t0).size(), 300u);
    EXPECT_EQ(gate(g, moves(200), t0).size(), 200u);
    EXPECT_EQ(gate_input_batch(g, moves(1), t0), std::unexpected(GateError::TooManyEvents));
    EXPECT_EQ(gate(g, moves(2), t0 + 1ms).size(), 2u);
    EXPECT_EQ(gate_input_batch(g, moves(1), t0 + 1ms), std::unexpected(GateError::TooManyEvents));
}

TEST(InputGate, RefusedBatchKeepsTheRefilledTokens) {
    InputGate g = new_input_gate(true, t0);
    gate(g, moves(500), t0);
    EXPECT_EQ(gate_input_batch(g, moves(3), t0 + 1ms), std::unexpected(GateError::TooManyEvents));
    EXPECT_EQ(g.tokens, 2.0);
    EXPECT_EQ(g.last_refill, t0 + 1ms);
    EXPECT_EQ(gate(g, moves(2), t0 + 1ms).size(), 2u);
}

TEST(InputGate, TokensNeverExceedCapacity) {
    InputGate g = new_input_gate(true, t0);
    gate(g, moves(100), t0);
    EXPECT_EQ(gate(g, {}, t0 + 1h).size(), 0u);
    EXPECT_EQ(g.tokens, 500.0);
    // Each release record costs a token too, so 501 of them never pass.
    EXPECT_EQ(gate_input_batch(g, Records(501, InputRecord::release_all()), t0 + 2h),
              std::unexpected(GateError::TooManyEvents));
}

TEST(InputGate, BackwardsClockAddsNoTokens) {
    InputGate g = new_input_gate(true, t0 + 1s);
    gate(g, moves(500), t0 + 1s);
    EXPECT_EQ(gate_input_batch(g, moves(1), t0), std::unexpected(GateError::TooManyEvents));
    EXPECT_EQ(g.tokens, 0.0);
}

TEST(InputGate, NotAllowedDropsTheBatchWithoutTakingTokens) {
    InputGate g = new_input_gate(false, t0);
    EXPECT_EQ(gate_input_batch(g, moves(10), t0 + 1s), std::unexpected(GateError::NotAllowed));
    EXPECT_EQ(g.tokens, 500.0);
    EXPECT_EQ(g.last_refill, t0);
    g.allowed = true;
    EXPECT_EQ(gate(g, moves(500), t0 + 1s).size(), 500u);
}

TEST(InputGate, KeysPassWhenTheyFitWhatIsHeld) {
    InputGate g = new_input_gate(true, t0);
    const InputRecord down = InputRecord::key(0x1E, true);
    const InputRecord up = InputRecord::key(0x1E, false);
    EXPECT_EQ(gate(g, {up}, t0), Records{});
    EXPECT_EQ(gate(g, {down, down, up}, t0), (Records{down, down, up}));
    EXPECT_EQ(gate(g, {up}, t0), Records{});
    EXPECT_TRUE(g.pressed_keys.empty());
}

TEST(InputGate, ButtonsPassWhenTheyFitWhatIsHeld) {
    InputGate g = new_input_gate(true, t0);
    const InputRecord down = InputRecord::button(button_left, true);
    const InputRecord up = InputRecord::button(button_left, false);
    EXPECT_EQ(gate(g, {down, down}, t0), Records{down});
    EXPECT_EQ(gate(g, {up, up}, t0), Records{up});
    EXPECT_TRUE(g.pressed_buttons.empty());
}

TEST(InputGate, MovesAndWheelsAlwaysPass) {
    InputGate g = new_input_gate(true, t0);
    const Records records{InputRecord::move(1, 2), InputRecord::wheel(0, -120), InputRecord::move(1, 2)};
    EXPECT_EQ(gate(g, records, t0), records);
}

TEST(InputGate, ReleaseEverythingBecomesKeyUpsThenButtonUpsInAscendingOrder) {
    InputGate g = new_input_gate(true, t0);
    gate(g,
         {InputRecord::key(0xE01D, true), InputRecord::button(button_right, true),
          InputRecord::key(0x1E, true)},
         t0);
    EXPECT_EQ(
        gate(g, {InputRecord::release_all(), InputRecord::key(0x1E, false), InputRecord::move(3, 4)}, t0),
        (Records{InputRecord::key(0x1E, false), InputRecord::key(0xE01D, false),
                 InputRecord::button(button_right, false), InputRecord::move(3, 4)}));
    EXPECT_TRUE(g.pressed_keys.empty());
    EXPECT_TRUE(g.pressed_buttons.empty());
    EXPECT_EQ(gate(g, {InputRecord::release_all()}, t0), Records{});
}

TEST(InputGate, ReleaseAllInputEmptiesTheGate) {
    InputGate g = new_input_gate(true, t0);
    gate(g,
         {InputRecord::button(button_extra_2, true), InputRecord::button(button_left, true),
          InputRecord::key(0x2A, true)},
         t0);
    EXPECT_EQ(release_all_input(g),
              (Records{InputRecord::key(0x2A, false), InputRecord::button(button_left, false),
                       InputRecord::button(button_extra_2, false)}));
    EXPECT_EQ(release_all_input(g), Records{});
}
