#include <bv/app/core/show_id.hpp>

#include <algorithm>

namespace bv::app::core {

std::string show_id(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != ' ') s.push_back(c);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return s;
    if (s.size() < 9) s.insert(0, 9 - s.size(), ' ');
    std::string out;
    const std::size_t first = s.size() % 3 == 0 ? 3 : s.size() % 3;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = i == 0 ? first : 3;
        if (!out.empty()) out.push_back(' ');
        out.append(s, i, n);
        i += n;
    }
    return out;
}

std::string show_id_value(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return show_id(value.get_ref<const std::string&>());
    return show_id(value.dump());
}

std::string display_id(std::string_view text) { return "\u2066" + show_id(text) + "\u2069"; }

}  // namespace bv::app::core
