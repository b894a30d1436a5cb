#pragma once
// The controller's mouse and keyboard events: the in-memory record, its batch
// wire form, and the host's gate that limits the event rate and keeps track
// of held keys and buttons so that nothing stays pressed after a session.

#include <bv/base/bytes.hpp>
#include <bv/net/clock.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::net {

using base::Bytes;
using base::ByteView;

enum class InputKind : std::uint8_t { Move = 0, Button = 1, Wheel = 2, Key = 3, ReleaseAll = 4 };

// Button indexes.
inline constexpr std::uint8_t button_left = 0;
inline constexpr std::uint8_t button_right = 1;
inline constexpr std::uint8_t button_middle = 2;
inline constexpr std::uint8_t button_extra_1 = 3;
inline constexpr std::uint8_t button_extra_2 = 4;
inline constexpr std::uint8_t button_count = 5;

// The 6-byte event record, the same on both ends: kind, one byte, two u16.
// Fields a kind does not use carry no meaning.
//   Move:   first = x, second = y (pixels of the shown video frame)
//   Button: detail = index 0..4, low byte of first = 1 down / 0 up
//   Wheel:  first = dx, second = dy (signed 16 bit)
//   Key:    detail = 1 down / 0 up, first = set-1 scan code (0xE0 high byte when extended)
struct InputRecord {
    InputKind kind = InputKind::Move;
    std::uint8_t detail = 0;
    std::uint16_t first = 0;
    std::uint16_t second = 0;

    static InputRecord move(std::uint16_t x, std::uint16_t y) { return {InputKind::Move, 0, x, y}; }
    static InputRecord button(std::uint8_t index, bool down) {
        return {InputKind::Button, index, std::uint16_t(down ? 1 : 0), 0};
    }
    static InputRecord wheel(std::int16_t dx, std::int16_t dy) {
        return {InputKind::Wheel, 0, std::uint16_t(dx), std::uint16_t(dy)};
    }
    static InputRecord key(std::uint16_t scan_code, bool down) {
        return {InputKind::Key, std::uint8_t(down ? 1 : 0), scan_code, 0};
    }
    static InputRecord release_all() { return {InputKind::ReleaseAll, 0, 0, 0}; }

    std::uint16_t x() const { return first; }
    std::uint16_t y() const { return second; }
    std::uint8_t button_index() const { return detail; }
    bool button_down() const { return (first & 0xFF) != 0; }
    std::int16_t dx() const { return std::int16_t(first); }
    std::int16_t dy() const { return std::int16_t(second); }
    std::uint16_t scan_code() const { return first; }
    bool key_down() const { return detail != 0; }

    friend bool operator==(const InputRecord&, const InputRecord&) = default;
};
static_assert(sizeof(InputRecord) == 6);

// A batch is at most 1024 bytes; 204 events of at most 5 bytes stay within it.
inline constexpr std::size_t max_input_batch_size = 1024;
inline constexpr std::size_t max_input_batch_events = 204;

struct InputBatchError {
    enum class Kind { BatchTooLong, BadEventType, TruncatedEvent, BadEventValue };
    Kind kind = Kind::BatchTooLong;
    std::uint8_t type = 0;  // BadEventType: the type byte

    std::string display() const;
    friend bool operator==(const InputBatchError&, const InputBatchError&) = default;
};

// BatchTooLong when the encoding would exceed 1024 bytes; such a batch is not sent.
std::expected<Bytes, InputBatchError> encode_input_batch(std::span<const InputRecord> records);
// The whole batch is refused on the first error.
std::expected<std::vector<InputRecord>, InputBatchError> decode_input_batch(ByteView bytes);

// Rate limit and held-input bookkeeping of one host input stream.
struct InputGate {
    static constexpr double capacity = 500;
    static constexpr double refill_per_second = 2000;

    Instant last_refill;
    double tokens = capacity;
    std::set<std::uint16_t> pressed_keys;
    std::set<std::uint8_t> pressed_buttons;
    bool allowed = false;  // the session may control the host
};

// A full gate with nothing held.
InputGate new_input_gate(bool allowed, Instant now);

struct GateError {
    enum class Kind {
        NotAllowed,     // drop the batch without complaint
        TooManyEvents,  // the host stops taking input
    };
    using enum Kind;
    Kind kind;

    constexpr GateError(Kind k) : kind(k) {}
    // TooManyEvents: "too many input events: stopped".
    std::string_view display() const;
    friend bool operator==(const GateError&, const GateError&) = default;
};

// The records to inject, in order.
std::expected<std::vector<InputRecord>, GateError> gate_input_batch(InputGate& gate,
                                                                    std::span<const InputRecord> records,
                                                                    Instant now);
// Key ups in ascending code order, then button ups in ascending index order,
// for everything held; the gate holds nothing afterwards.
std::vector<InputRecord> release_all_input(InputGate& gate);

}  // namespace bv::net
