#pragma once
// Decoding of outside texts: strict UTF-8 and JSON with a nesting limit.

#include <bv/app/server/api_error.hpp>

#include <optional>
#include <string_view>

namespace bv::app::detail {

bool valid_utf8(std::string_view bytes);
// One JSON value; none when it is not valid UTF-8 JSON or nests deeper than 64.
std::optional<Json> decode_json(std::string_view bytes);

}  // namespace bv::app::detail
