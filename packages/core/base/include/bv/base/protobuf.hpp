#pragma once
// The one protobuf wire reader and writer of the system. Every wire message
// (server-signed records, session control messages) goes through it, so the
// decoding rules are the same everywhere and stricter than the usual
// libraries: a known field with the wrong wire type, a key beyond 32 bits or
// a varint beyond 64 bits is an error rather than an unknown field.

#include <bv/base/bytes.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::base {

enum class WireType : std::uint8_t {
    Varint = 0,
    Fixed64 = 1,
    Len = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

// Nesting levels below the outermost message (each message field, each
// group) that a decoder accepts.
inline constexpr unsigned proto_max_depth = 100;

// Why a decode failed and where: the innermost message being read and the
// field number of the key in question (0 when no key was read yet). All
// texts are static.
struct DecodeError {
    std::string_view what;
    std::string_view message;
    std::uint32_t field = 0;

    // "invalid UTF-8 in Hello field 9"
    std::string display() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;
using DecodeStatus = Decoded<void>;

// The number of Unicode scalar values of strict UTF-8 text (no overlong
// forms, no surrogates, nothing above U+10FFFF), or nothing when invalid.
std::optional<std::size_t> utf8_scalar_count(std::string_view text);
// The size in bytes of the first `max_scalars` scalar values of strict UTF-8
// text (of all of it when it has fewer), or nothing when the part read is
// invalid. Cutting there never splits a character.
std::optional<std::size_t> utf8_prefix_size(std::string_view text, std::size_t max_scalars);

std::size_t varint_size(std::uint64_t value);

// Writes fields in the order called. A writer made without a buffer only
// counts, so the exact size of an encoding is known before its one
// allocation (see proto_encode).
class ProtoWriter {
public:
    ProtoWriter() = default;
    explicit ProtoWriter(Bytes& out) : out_(&out) {}

    // Bytes written or counted so far.
    std::size_t size() const { return size_; }

    void varint(std::uint64_t value);
    void key(std::uint32_t field, WireType type);

    // Proto3 implicit presence: zero and empty values are omitted.
    void uint_field(std::uint32_t field, std::uint64_t value) {
        if (value != 0) uint_always(field, value);
    }
    void bytes_field(std::uint32_t field, ByteView value) {
        if (!value.empty()) bytes_always(field, value);
    }
    void string_field(std::uint32_t field, std::string_view value) { bytes_field(field, as_bytes(value)); }
    // A repeated string field: one key and value per entry, empty ones too.
    void strings_field(std::uint32_t field, std::span<const std::string> values) {
        for (const auto& v : values) bytes_always(field, as_bytes(v));
    }
    // Packed repeated varints; omitted when empty.
    void packed_field(std::uint32_t field, std::span<const std::uint32_t> values);

    // Written whatever the value (a set member of a oneof).
    void uint_always(std::uint32_t field, std::uint64_t value) {
        key(field, WireType::Varint);
        varint(value);
    }
    void bytes_always(std::uint32_t field, ByteView value);

    // A message field, always written; body(ProtoWriter&) writes its fields.
    template <typename Body>
    void message_field(std::uint32_t field, Body&& body) {
        ProtoWriter counter;
        body(counter);
        key(field, WireType::Len);
        varint(counter.size());
        if (out_)
            body(*this);
        else
            size_ += counter.size();
    }

private:
    void raw(ByteView bytes);

    Bytes* out_ = nullptr;
    std::size_t size_ = 0;
};

// The encoding of the fields that body(ProtoWriter&) writes, in a buffer
// allocated once with exactly the encoded size.
template <typename Body>
Bytes proto_encode(Body&& body) {
    ProtoWriter counter;
    body(counter);
    Bytes out;
    out.reserve(counter.size());
    ProtoWriter writer(out);
    body(writer);
    return out;
}

struct ProtoKey {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
};

// Reads the fields of one message. Usage: call next_key until it yields
// nothing, and after each key read the value with exactly one of the value
// readers (or skip it). Unknown fields are skipped by for_each_field.
class ProtoReader {
public:
    ProtoReader(ByteView input, std::string_view message, unsigned depth = 0)
        : in_(input), message_(message), depth_(depth) {}

    std::string_view message() const { return message_; }
    unsigned depth() const { return depth_; }

    // The next key, or nothing at the end of the input.
    Decoded<std::optional<ProtoKey>> next_key();

    // Values of the current key, each checking its wire type. Scalars and
    // byte strings overwrite the target, as protobuf merging does.
    DecodeStatus read(std::uint64_t& value);
    // Any varint of up to ten bytes; the low 32 bits are kept.
    DecodeStatus read(std::uint32_t& value);
    DecodeStatus read(Bytes& value);
    // Valid UTF-8 only.
    DecodeStatus read(std::string& value);
    // One more entry of a repeated string field.
    DecodeStatus append(std::vector<std::string>& values);
    // A repeated uint32 field: accepts the packed form and single varints.
    DecodeStatus append(std::vector<std::uint32_t>& values);
    // The reader of a message field one level deeper.
    Decoded<ProtoReader> nested(std::string_view message);
    // Skips the value of the current key by its wire type.
    DecodeStatus skip();

    // Reads every field: on(ProtoKey) handles the numbers it knows and
    // returns std::nullopt for the others, which are skipped.
    template <typename OnField>
    DecodeStatus for_each_field(OnField&& on) {
        for (;;) {
            auto key = next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) return {};
            std::optional<DecodeStatus> handled = on(**key);
            DecodeStatus status = handled ? std::move(*handled) : skip();
            if (!status) return status;
        }
    }

    std::unexpected<DecodeError> error(std::string_view what) const {
        return std::unexpected(DecodeError{what, message_, key_.field});
    }

private:
    Decoded<std::uint64_t> raw_varint();
    Decoded<ProtoKey> raw_key();
    DecodeStatus expect(WireType type) const;
    Decoded<ByteView> length_delimited();
    Decoded<ByteView> take_length();
    DecodeStatus skip_value(ProtoKey key, unsigned depth);

    ByteView in_;
    std::string_view message_;
    unsigned depth_;
    ProtoKey key_{};
};

}  // namespace bv::base
