#pragma once
// The reading rules shared by reply records and line messages, over
// nlohmann/json: one value with only JSON white space around it (no byte
// order mark), duplicate record keys refused, integers only as unsigned
// literals within their width, strings, bools and arrays of strings only.

#include <bv/base/bytes.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::reg::detail {

struct Document {
    nlohmann::json value;
    std::map<std::string, int, std::less<>> top_keys;  // how often each key of a top-level object occurs
};

// `depth_limit`: the deepest nesting allowed anywhere, the value itself at
// level 1 (0: no limit beyond the library's).
std::optional<Document> parse_document(base::ByteView text, int depth_limit = 0);

// Reads the fields of one record in table order from an object (by key) or
// an array (by position). Any misfit clears ok().
class FieldReader {
public:
    // `fields`: the record's field count; `skip`: leading array elements
    // that are not fields (the tag of a line message).
    FieldReader(const Document& doc, std::size_t fields, std::size_t skip = 0);

    std::string text(std::string_view key);
    std::uint64_t integer(std::string_view key, std::uint64_t max);
    bool boolean(std::string_view key);
    std::vector<std::string> texts(std::string_view key);
    // Every field read and, in the array form, no element left.
    bool finish() const { return ok_ && (!array_ || next_ == array_->size()); }

private:
    const nlohmann::json* take(std::string_view key);

    const Document& doc_;
    const nlohmann::json* array_ = nullptr;
    std::size_t next_ = 0;
    bool ok_ = true;
};

}  // namespace bv::reg::detail
