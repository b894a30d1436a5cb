#pragma once
// Typed reads of one JSON object's members for the reply records: each
// misfit is kept as the first failure, so a reader reads on and checks once.

#include <bv/app/server/api_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::app::detail {

class Fields {
public:
    // `record`: the record's name in failure texts.
    Fields(const Json& value, std::string_view record);

    std::string text(std::string_view key);                   // required
    std::string text_or_empty(std::string_view key);          // absent or null: empty
    std::optional<std::string> text_or_none(std::string_view key);
    std::int64_t integer(std::string_view key);               // required, an integer
    std::int64_t truncated_or_zero(std::string_view key);     // any number, truncated; absent or null: 0
    bool boolean(std::string_view key);                       // required
    bool boolean_or_false(std::string_view key);
    std::vector<std::string> texts(std::string_view key);     // required array of texts
    // The member itself (null when absent); for nested reads.
    const Json& member(std::string_view key) const;
    void fail(std::string why);

    // `value` when every read fitted, else the first misfit.
    template <typename T>
    ApiResult<T> result(T value) const {
        if (failure_) return std::unexpected(ApiError::format(*failure_));
        return value;
    }
    bool ok() const { return !failure_; }

private:
    const Json* take(std::string_view key);
    const Json& value_;
    std::string record_;
    std::optional<std::string> failure_;
};

// A number truncated to a 64-bit integer, clamped at its ends.
std::int64_t truncate(const Json& number);
// The integer value of an integer JSON number, when it fits 64 signed bits.
std::optional<std::int64_t> integer_of(const Json& value);

}  // namespace bv::app::detail
