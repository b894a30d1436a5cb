/*
 * Parses strict JSON text and reads typed fields out of one record, which may be an object with
 * named fields or an array with positional ones. The parser replaces the value of a repeated key
 * with a binary marker, and FieldReader::find turns that marker into a failure only if the field
 * is read. The typed getters go through find or require and record a failure in the reader instead
 * of throwing, so a caller can read all fields and check the outcome once at the end.
 */
#include <bv/base/json_reader.hpp>

#include <algorithm>

namespace bv::base {

using nlohmann::json;

namespace {

// Marks each key that `keys` (the object's keys as they came) holds more
// than once: the object kept only its last value.
void mark_repeated(json& object, std::vector<std::string>& keys) {
    // Sorting puts equal keys side by side; upper_bound then jumps past a whole run. For a, a, a,
    // b the first a is marked once and the search resumes at b. JSON text cannot produce a binary
    // value, so the marker cannot be mistaken for input.
    std::sort(keys.begin(), keys.end());
    for (auto it = std::adjacent_find(keys.begin(), keys.end()); it != keys.end();
         it = std::adjacent_find(std::upper_bound(it, keys.end(), *it), keys.end()))
        object[*it] = json::binary({});
}

}  // namespace

std::optional<json> parse_document(std::string_view text, int depth_limit) {
    // The library would skip a byte order mark; a document must not carry one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    bool too_deep = false;
    // The keys of each object still open, innermost last.
    std::vector<std::vector<std::string>> open_keys;
    // The depth passed for a start event is 0 at the outermost container, hence depth + 1: with a
    // limit of 1, "[[1]]" trips on the inner array. A limit of 0 or less turns the check off. The
    // callback returns true even then, so nothing is dropped and the refusal waits until parsing
    // ends.
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_keys.emplace_back();
            [[fallthrough]];
        case json::parse_event_t::array_start:
            if (depth_limit > 0 && depth + 1 > depth_limit) too_deep = true;
            break;
        case json::parse_event_t::key:
            open_keys.back().push_back(parsed.get<std::string>());
            break;
        case json::parse_event_t::object_end:
            // For {"a":1,"a":2} two keys were collected but the object holds one member; that
            // difference reveals the repeat.
            if (open_keys.back().size() > parsed.size()) mark_repeated(parsed, open_keys.back());
            open_keys.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    // The final false turns exceptions off, so malformed text comes back as a discarded value.
    json value = json::parse(text.begin(), text.end(), watch, false);
    if (value.is_discarded() || too_deep) return std::nullopt;
    return value;
}

// Keeps a pointer into an array value, which must therefore outlive the reader. The first
// arity.skip elements are passed over, and the length is checked here, before any field is read.
FieldReader::FieldReader(const json& value, Arity arity) : value_(value) {
    if (value.is_array()) {
        array_ = &value;
        next_ = arity.skip;
        ok_ = value.size() >= arity.skip + arity.least && value.size() <= arity.skip + arity.most;
    } else {
        ok_ = value.is_object();
    }
}

// For an array the key is ignored and each call takes the next element, so callers must read
// fields in their positional order. A null result for an absent field is not a failure by itself;
// require makes it one.
const json* FieldReader::find(std::string_view key) {
    if (!ok_) return nullptr;
    if (array_) return next_ < array_->size() ? &(*array_)[next_++] : nullptr;
    auto it = value_.find(key);
    if (it == value_.end()) return nullptr;
    if (it->is_binary()) {  // given twice
        fail();
        return nullptr;
    }
    return &*it;
}

const json* FieldReader::require(std::string_view key) {
    const json* v = find(key);
    if (!v) fail();
    return v;
}

std::string FieldReader::text(std::string_view key) {
    const json* v = require(key);
    if (!v || !v->is_string()) return fail(), std::string();
    return v->get<std::string>();
}

std::uint64_t FieldReader::integer(std::string_view key, std::uint64_t max) {
    const json* v = require(key);
    // A literal with a minus sign is a signed integer, with a fraction or
    // exponent a float: both are refused whatever their value.
    if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > max) return fail(), 0;
    return v->get<std::uint64_t>();
}

std::int64_t FieldReader::signed_integer(std::string_view key, std::int64_t min, std::int64_t max) {
    const json* v = require(key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Testing max >= 0 first matters: a negative max cast to unsigned would become huge and
        // let every value through.
        if (max >= 0 && u <= std::uint64_t(max)) return std::int64_t(u);
    } else if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i >= min && i <= max) return i;
    }
    return fail(), 0;
}

bool FieldReader::boolean(std::string_view key) {
    const json* v = require(key);
    if (!v || !v->is_boolean()) return fail();
    return v->get<bool>();
}

std::vector<std::string> FieldReader::texts(std::string_view key) {
    const json* v = require(key);
    if (!v || !v->is_array()) return fail(), std::vector<std::string>();
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) return fail(), std::vector<std::string>();
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string FieldReader::text_or(std::string_view key, std::string fallback) {
    const json* v = find(key);
    // The fallback stands for absence only. A reader that has already failed yields an empty
    // string, and an explicit null is refused, unlike in optional_text.
    if (!v) return ok_ ? fallback : std::string();
    if (!v->is_string()) return fail(), std::string();
    return v->get<std::string>();
}

std::optional<std::string> FieldReader::optional_text(std::string_view key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail(), std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> FieldReader::optional_boolean(std::string_view key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) return fail(), std::nullopt;
    return v->get<bool>();
}

}  // namespace bv::base
