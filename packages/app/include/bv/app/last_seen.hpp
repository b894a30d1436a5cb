#pragma once
// How long ago a computer was last seen, as a text key with its number.

#include <bv/app/texts.hpp>

#include <cstdint>
#include <string>

namespace bv::app {

struct TextKey {
    std::string key;
    TextParams params;
    bool operator==(const TextKey&) const = default;
};

// `seen` and `now` in seconds since 1970; `seen` 0 means never. A time in
// the future reads as now.
TextKey last_seen(std::int64_t seen, std::int64_t now);

}  // namespace bv::app
