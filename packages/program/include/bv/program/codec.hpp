#pragma once
// The message codec of the program's channels: typed values (null, bool,
// 32- and 64-bit integers, doubles, UTF-8 texts, bytes, lists and maps),
// method calls and their three kinds of reply. Pure: it knows nothing of
// the messenger or the UI toolkit, so the program, the application and the
// fuzzer share it.
//
// Wire form, all numbers little-endian: one tag byte, then
//   null, true, false: nothing
//   int32: 4 bytes; int64: 8 bytes; float64: 8 bytes (IEEE 754)
//   string, bytes: a size, then that many bytes (a string is UTF-8)
//   list: a size, then that many values; map: a size, then key, value pairs
// A size is one byte below 254, 254 and 2 bytes, or 255 and 4 bytes.
// A method call is a string (the method's name) followed by one value.
// A reply is empty (not implemented), 0 and the result, or 1 and the error's
// code (string), message (string or null) and details (a value).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bv::program {

struct Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // in the order sent
using Bytes = std::vector<std::uint8_t>;

struct Value {
    using Data = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes, List, Map>;
    Data data;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data(b) {}
    Value(std::int32_t i) : data(i) {}
    Value(std::int64_t i) : data(i) {}
    Value(double d) : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(Bytes b) : data(std::move(b)) {}
    Value(List l) : data(std::move(l)) {}
    Value(Map m) : data(std::move(m)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(data); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&data); }
    friend bool operator==(const Value&, const Value&) = default;
};

struct CodecError {
    std::string what;
    std::string display() const { return "message codec: " + what; }
};
template <typename T>
using CodecResult = std::expected<T, CodecError>;

struct MethodCall {
    std::string method;
    Value argument;
    friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

struct ReplyError {
    std::string code;
    std::string message;  // empty: sent as null
    Value details;
    friend bool operator==(const ReplyError&, const ReplyError&) = default;
};
struct NotImplemented {
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};
// One answer to one method call.
using Reply = std::variant<Value, ReplyError, NotImplemented>;

// Values nest at most this deep; deeper input is refused rather than
// walked with the decoder's stack.
inline constexpr int max_depth = 64;

Bytes encode_value(const Value& v);
// The whole input must be one value.
CodecResult<Value> decode_value(std::span<const std::uint8_t> in);

Bytes encode_call(const MethodCall& call);
CodecResult<MethodCall> decode_call(std::span<const std::uint8_t> in);

Bytes encode_reply(const Reply& reply);
CodecResult<Reply> decode_reply(std::span<const std::uint8_t> in);

// A signed integer of either width, as a receiver of ids and addresses
// reads it (an int32 is sign-extended); nothing for any other kind.
std::optional<std::int64_t> as_int64(const Value& v);

// A short readable form for logs and test output, e.g. ["a", 1, null].
std::string describe(const Value& v);

}  // namespace bv::program
