#pragma once
// ASCII white space trimmed at both ends, as typed texts are read.

#include <string_view>

namespace bv::app::detail {

inline std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace bv::app::detail
