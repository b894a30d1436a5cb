#include "json_reader.hpp"

namespace bv::reg::detail {

using nlohmann::json;

std::optional<Document> parse_document(base::ByteView text, int depth_limit) {
    // The library would skip a byte order mark; a reply must not carry one.
    if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) return std::nullopt;
    Document doc;
    bool top_is_object = false;
    bool too_deep = false;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
            if (depth == 0) top_is_object = event == json::parse_event_t::object_start;
            if (depth_limit > 0 && depth + 1 > depth_limit) too_deep = true;
        } else if (event == json::parse_event_t::key && depth == 1 && top_is_object && parsed.is_string()) {
            ++doc.top_keys[parsed.get_ref<const std::string&>()];
        }
        return true;
    };
    const char* begin = reinterpret_cast<const char*>(text.data());
    doc.value = json::parse(begin, begin + text.size(), watch, false);
    if (doc.value.is_discarded() || too_deep) return std::nullopt;
    return doc;
}

FieldReader::FieldReader(const Document& doc, std::size_t fields, std::size_t skip) : doc_(doc) {
    if (doc.value.is_array()) {
        array_ = &doc.value;
        next_ = skip;
        ok_ = doc.value.size() == fields + skip;
    } else {
        ok_ = doc.value.is_object();
    }
}

const json* FieldReader::take(std::string_view key) {
    if (!ok_) return nullptr;
    if (array_) {
        if (next_ >= array_->size()) {
            ok_ = false;
            return nullptr;
        }
        return &(*array_)[next_++];
    }
    auto count = doc_.top_keys.find(key);
    if (count == doc_.top_keys.end() || count->second != 1) {
        ok_ = false;
        return nullptr;
    }
    auto it = doc_.value.find(key);
    if (it == doc_.value.end()) {
        ok_ = false;
        return nullptr;
    }
    return &*it;
}

std::string FieldReader::text(std::string_view key) {
    const json* v = take(key);
    if (!v || !v->is_string()) {
        ok_ = false;
        return {};
    }
    return v->get<std::string>();
}

std::uint64_t FieldReader::integer(std::string_view key, std::uint64_t max) {
    const json* v = take(key);
    // A literal with a minus sign is a signed integer, with a fraction or
    // exponent a float: both are refused whatever their value.
    if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
        ok_ = false;
        return 0;
    }
    return v->get<std::uint64_t>();
}

bool FieldReader::boolean(std::string_view key) {
    const json* v = take(key);
    if (!v || !v->is_boolean()) {
        ok_ = false;
        return false;
    }
    return v->get<bool>();
}

std::vector<std::string> FieldReader::texts(std::string_view key) {
    const json* v = take(key);
    std::vector<std::string> out;
    if (!v || !v->is_array()) {
        ok_ = false;
        return out;
    }
    for (const auto& item : *v) {
        if (!item.is_string()) {
            ok_ = false;
            return {};
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace bv::reg::detail
