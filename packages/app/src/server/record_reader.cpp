#include "record_reader.hpp"

#include <cmath>
#include <limits>

namespace bv::app::detail {

namespace {
const Json null_value;
}

std::int64_t truncate(const Json& number) {
    if (auto i = integer_of(number)) return *i;
    if (number.is_number_unsigned()) return std::numeric_limits<std::int64_t>::max();
    const double d = number.get<double>();
    if (std::isnan(d)) return 0;
    // 2^63 is the first double beyond the range.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> integer_of(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

Fields::Fields(const Json& value, std::string_view record) : value_(value), record_(record) {
    if (!value_.is_object()) fail("not an object");
}

void Fields::fail(std::string why) {
    if (!failure_) failure_ = record_ + " " + std::move(why);
}

const Json& Fields::member(std::string_view key) const {
    if (!value_.is_object()) return null_value;
    const auto it = value_.find(key);
    return it == value_.end() ? null_value : *it;
}

const Json* Fields::take(std::string_view key) {
    const auto& v = member(key);
    return v.is_null() ? nullptr : &v;
}

std::string Fields::text(std::string_view key) {
    const auto* v = take(key);
    if (!v || !v->is_string()) return fail("without the text \"" + std::string(key) + "\""), std::string{};
    return v->get<std::string>();
}

std::string Fields::text_or_empty(std::string_view key) { return text_or_none(key).value_or(std::string{}); }

std::optional<std::string> Fields::text_or_none(std::string_view key) {
    const auto* v = take(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return fail("with \"" + std::string(key) + "\" not a text"), std::nullopt;
    return v->get<std::string>();
}

std::int64_t Fields::integer(std::string_view key) {
    const auto* v = take(key);
    const auto i = v ? integer_of(*v) : std::nullopt;
    if (!i) return fail("without the integer \"" + std::string(key) + "\""), 0;
    return *i;
}

std::int64_t Fields::truncated_or_zero(std::string_view key) {
    const auto* v = take(key);
    if (!v) return 0;
    if (!v->is_number()) return fail("with \"" + std::string(key) + "\" not a number"), 0;
    return truncate(*v);
}

bool Fields::boolean(std::string_view key) {
    const auto* v = take(key);
    if (!v || !v->is_boolean()) return fail("without the boolean \"" + std::string(key) + "\""), false;
    return v->get<bool>();
}

bool Fields::boolean_or_false(std::string_view key) {
    const auto* v = take(key);
    if (!v) return false;
    if (!v->is_boolean()) return fail("with \"" + std::string(key) + "\" not a boolean"), false;
    return v->get<bool>();
}

std::vector<std::string> Fields::texts(std::string_view key) {
    const auto* v = take(key);
    std::vector<std::string> out;
    if (!v || !v->is_array()) return fail("without the list \"" + std::string(key) + "\""), out;
    for (const auto& item : *v) {
        if (!item.is_string()) return fail("with \"" + std::string(key) + "\" holding a non-text"), out;
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace bv::app::detail
