/*
 * Turns input records into the byte batches sent by the controller, turns received batches back
 * into records, and decides which of those records the host may inject. Encoding and decoding
 * share one table of wire types, and both give up on a whole batch rather than deliver part of it.
 * Decoded records then go through a gate that charges them against a token bucket and tracks held
 * keys and buttons in two sets. These sets filter out unmatched ups and supply the ups that
 * replace a release-all record. The gate is plain state changed in place, with no locking here.
 */
#include <algorithm>
#include <bv/net/input_format.hpp>

namespace bv::net {

using base::get_be;
using base::put_be;

namespace {

// Wire type = record kind + 1.
constexpr std::uint8_t type_move = 1;
constexpr std::uint8_t type_button = 2;
constexpr std::uint8_t type_wheel = 3;
constexpr std::uint8_t type_key = 4;
constexpr std::uint8_t type_release_all = 5;

// Payload bytes after the type byte, indexed by type.
constexpr std::size_t payload_size[] = {0, 4, 2, 4, 3, 0};

InputBatchError batch_error(InputBatchError::Kind kind, std::uint8_t type = 0) { return {kind, type}; }

}  // namespace

std::string InputBatchError::display() const {
    switch (kind) {
        case Kind::BatchTooLong: return "input batch too long";
        // The type is promoted to int, so it prints as a number: byte 9 gives "bad input event
        // type 9".
        case Kind::BadEventType: return "bad input event type " + std::to_string(type);
        case Kind::TruncatedEvent: return "truncated input event";
        case Kind::BadEventValue: return "bad input event value";
    }
    return "unknown input batch error";
}

std::expected<Bytes, InputBatchError> encode_input_batch(std::span<const InputRecord> records) {
    Bytes out;
    // The size check runs after each event, so the buffer can reach at most 1024 + 5 bytes before
    // encoding stops.
    out.reserve(std::min(records.size() * 5, max_input_batch_size + 5));
    for (const InputRecord& r : records) {
        switch (r.kind) {
            case InputKind::Move:
                out.push_back(type_move);
                put_be(out, r.x());
                put_be(out, r.y());
                break;
            case InputKind::Button:
                out.push_back(type_button);
                out.push_back(r.button_index());
                // Writes a strict 0 or 1, since the decoder refuses other values; first = 0x0100
                // has a zero low byte and goes out as 0.
                out.push_back(r.button_down() ? 1 : 0);
                break;
            case InputKind::Wheel:
                out.push_back(type_wheel);
                put_be(out, r.first);
                put_be(out, r.second);
                break;
            case InputKind::Key:
                out.push_back(type_key);
                put_be(out, r.scan_code());
                out.push_back(r.key_down() ? 1 : 0);
                break;
            case InputKind::ReleaseAll: out.push_back(type_release_all); break;
        }
        // No point in encoding the rest of a batch that is refused anyway.
        if (out.size() > max_input_batch_size)
            return std::unexpected(batch_error(InputBatchError::Kind::BatchTooLong));
    }
    return out;
}

std::expected<std::vector<InputRecord>, InputBatchError> decode_input_batch(ByteView bytes) {
    using Kind = InputBatchError::Kind;
    if (bytes.size() > max_input_batch_size) return std::unexpected(batch_error(Kind::BatchTooLong));
    std::vector<InputRecord> records;
    // The shortest event is one byte, so the byte count bounds the record count and the vector
    // never regrows.
    records.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t type = bytes[at++];
        if (type < type_move || type > type_release_all)
            return std::unexpected(batch_error(Kind::BadEventType, type));
        // The type byte is already consumed and at never passes the end, so the subtraction cannot
        // wrap.
        if (bytes.size() - at < payload_size[type]) return std::unexpected(batch_error(Kind::TruncatedEvent));
        const ByteView p = bytes.subspan(at, payload_size[type]);
        at += p.size();
        switch (type) {
            case type_move:
                records.push_back(
                    InputRecord::move(get_be<std::uint16_t>(p), get_be<std::uint16_t>(p.subspan(2))));
                break;
            case type_button:
                if (p[0] >= button_count || p[1] >= 2)
                    return std::unexpected(batch_error(Kind::BadEventValue));
                records.push_back(InputRecord::button(p[0], p[1] == 1));
                break;
            case type_wheel:
                // The 16 bits are reinterpreted as signed: 0xFF88 becomes -120.
                records.push_back(InputRecord::wheel(std::int16_t(get_be<std::uint16_t>(p)),
                                                     std::int16_t(get_be<std::uint16_t>(p.subspan(2)))));
                break;
            case type_key:
                if (p[2] >= 2) return std::unexpected(batch_error(Kind::BadEventValue));
                records.push_back(InputRecord::key(get_be<std::uint16_t>(p), p[2] == 1));
                break;
            default: records.push_back(InputRecord::release_all()); break;
        }
    }
    return records;
}

InputGate new_input_gate(bool allowed, Instant now) {
    InputGate gate;
    // Starting the clock here keeps the first batch from earning tokens for time before the gate
    // existed.
    gate.last_refill = now;
    gate.allowed = allowed;
    return gate;
}

std::string_view GateError::display() const {
    switch (kind) {
        case GateError::NotAllowed: return "input not allowed";
        case GateError::TooManyEvents: return "too many input events: stopped";
    }
    return "unknown input gate error";
}

std::expected<std::vector<InputRecord>, GateError> gate_input_batch(InputGate& gate,
                                                                    std::span<const InputRecord> records,
                                                                    Instant now) {
    if (!gate.allowed) return std::unexpected(GateError::NotAllowed);

    // Whole nanoseconds times the rate, divided last, keeps short gaps exact.
    const auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - gate.last_refill).count());
    // Unused time saves up no more than 500 tokens. A 10 ms gap gives 10,000,000 * 2000 / 1e9 = 20
    // tokens, and an empty bucket is full after 250 ms.
    gate.tokens =
        std::min(InputGate::capacity, gate.tokens + double(ns) * InputGate::refill_per_second / 1e9);
    // Moves on even when the batch is refused below, so the same gap is not credited twice.
    gate.last_refill = now;
    // All or nothing: a refused batch costs no tokens and leaves the held sets alone. More than
    // 500 records can never pass, however long the pause before them.
    if (gate.tokens < double(records.size())) return std::unexpected(GateError::TooManyEvents);
    // Each record costs one token, including those dropped below.
    gate.tokens -= double(records.size());

    std::vector<InputRecord> passed;
    passed.reserve(records.size());
    for (const InputRecord& r : records) {
        switch (r.kind) {
            case InputKind::Button:
                // A down for a held button or an up for a free one does not fit what the host holds.
                if (r.button_down() ? gate.pressed_buttons.insert(r.button_index()).second
                                    : gate.pressed_buttons.erase(r.button_index()) == 1)
                    passed.push_back(r);
                break;
            case InputKind::Key:
                if (r.key_down()) {
                    gate.pressed_keys.insert(r.scan_code());  // repeated downs pass as auto-repeat
                    passed.push_back(r);
                } else if (gate.pressed_keys.erase(r.scan_code()) == 1) {
                    passed.push_back(r);
                }
                break;
            case InputKind::ReleaseAll: {
                // The release-all record itself is not passed on; the ups for what is held at this
                // point take its place, or nothing if nothing is held. Downs later in the batch
                // are tracked afresh.
                const std::vector<InputRecord> released = release_all_input(gate);
                passed.insert(passed.end(), released.begin(), released.end());
                break;
            }
            case InputKind::Move:
            case InputKind::Wheel: passed.push_back(r); break;
        }
    }
    return passed;
}

// Checks neither permission nor tokens, so it also works once the gate refuses batches. A second
// call in a row returns an empty list.
std::vector<InputRecord> release_all_input(InputGate& gate) {
    std::vector<InputRecord> released;
    released.reserve(gate.pressed_keys.size() + gate.pressed_buttons.size());
    for (std::uint16_t code : gate.pressed_keys) released.push_back(InputRecord::key(code, false));
    for (std::uint8_t index : gate.pressed_buttons) released.push_back(InputRecord::button(index, false));
    gate.pressed_keys.clear();
    gate.pressed_buttons.clear();
    return released;
}

}  // namespace bv::net
