#pragma once
// The display form of a computer id: groups of three digits from the right,
// separated by single spaces, the whole left-padded to nine characters.

#include <bv/app/server/api_error.hpp>

#include <string>
#include <string_view>

namespace bv::app::core {

// A number, a text (its spaces dropped) or null (""); a text that holds
// anything but digits comes back without its spaces and otherwise as it is.
std::string show_id_value(const Json& value);
std::string show_id(std::string_view text);
// show_id between the left-to-right isolate U+2066 and its end U+2069, so
// that it reads left to right inside right-to-left text.
std::string display_id(std::string_view text);

}  // namespace bv::app::core
