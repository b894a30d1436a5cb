#pragma once
// The reading rules of every JSON document that comes from outside, over
// nlohmann/json: one value with only JSON white space around it (no byte
// order mark), integers only as integer literals within their range, and
// records read field by field from an object (by key) or an array (by
// position). A key that an object gives twice refuses the record that reads
// it, while a key that no record names may repeat.

#include <bv/base/bytes.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::base {

// The value, or nothing when the text is not one JSON document.
// `depth_limit`: the deepest nesting allowed anywhere, the value itself at
// level 1 (0: no limit beyond the library's). A key given twice in an object
// holds a binary value there, which no JSON text can hold.
std::optional<nlohmann::json> parse_document(std::string_view text, int depth_limit = 0);
inline std::optional<nlohmann::json> parse_document(ByteView text, int depth_limit = 0) {
    return parse_document(as_chars(text), depth_limit);
}

// Reads the fields of one record in table order from an object (by key) or
// an array (by position). Any misfit clears ok(); a field read after that
// gives its empty value.
class FieldReader {
public:
    // Fields in the array form: `least` to `most` after `skip` leading
    // elements that are not fields (the tag of a line message). Fields past
    // the end of a shorter array read as absent.
    struct Arity {
        std::size_t least = 0;
        std::size_t most = 0;
        std::size_t skip = 0;
    };
    FieldReader(const nlohmann::json& value, Arity arity);
    // Exactly `fields` fields.
    FieldReader(const nlohmann::json& value, std::size_t fields, std::size_t skip = 0)
        : FieldReader(value, Arity{fields, fields, skip}) {}

    // Required fields.
    std::string text(std::string_view key);
    std::uint64_t integer(std::string_view key, std::uint64_t max);
    std::int64_t signed_integer(std::string_view key, std::int64_t min, std::int64_t max);
    bool boolean(std::string_view key);
    std::vector<std::string> texts(std::string_view key);

    // A text that may be absent (then `fallback`), never null.
    std::string text_or(std::string_view key, std::string fallback);
    // Absent and null give nothing.
    std::optional<std::string> optional_text(std::string_view key);
    std::optional<bool> optional_boolean(std::string_view key);

    bool ok() const { return ok_; }
    // Every field read fitted and, in the array form, no element is left.
    bool finish() const { return ok_ && (!array_ || next_ == array_->size()); }

private:
    // The field's value; nullptr when it is absent or the record already failed.
    const nlohmann::json* find(std::string_view key);
    const nlohmann::json* require(std::string_view key);
    bool fail() {
        ok_ = false;
        return false;
    }

    const nlohmann::json& value_;
    const nlohmann::json* array_ = nullptr;
    std::size_t next_ = 0;
    bool ok_ = true;
};

}  // namespace bv::base
