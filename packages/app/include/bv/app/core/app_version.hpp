#pragma once
// The application's version as the program reports it.

#include <optional>
#include <string>
#include <string_view>

namespace bv::app::core {

inline constexpr std::string_view built_app_version = "0.2.229";

// The version from the program's answer to "version": none (a failure or
// no text) and an empty text keep the built one; else the part before the
// first "+". "0.1.0" is a development build and gives "".
std::string app_version_from(const std::optional<std::string>& answer);

}  // namespace bv::app::core
