#pragma once
// The error of the screen media: a display text, from a library's code or our own.

#include <expected>
#include <string>

#include "bv/media/av.hpp"

namespace bv::media {

struct MediaError {
    std::string text;

    static MediaError from(const AvError& e) { return {e.display()}; }
    const std::string& display() const { return text; }
    friend bool operator==(const MediaError&, const MediaError&) = default;
};

template <typename T>
using MediaResult = std::expected<T, MediaError>;

inline std::unexpected<MediaError> media_error(std::string text) {
    return std::unexpected(MediaError{std::move(text)});
}

// An AvResult as a MediaResult, for `if (auto r = lift(...); !r) return ...`.
template <typename T>
MediaResult<T> lift(AvResult<T> r) {
    if (!r) return std::unexpected(MediaError::from(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// Linux names hold 15 bytes: longer names are cut.
void name_this_thread(const char* name);

}  // namespace bv::media
