#pragma once
// The host's mouse cursor, read from the X server apart from the video: its
// picture (straight-alpha RGBA with the hotspot) or hidden, and its position.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bv/media/error.hpp"

namespace bv::media {

inline constexpr std::uint16_t max_cursor_side = 256;

struct CursorShape {
    std::vector<std::uint8_t> rgba;  // width x height x 4: rows top to bottom, R, G, B, A
    std::uint16_t hotspot_x = 0;     // inside the picture
    std::uint16_t hotspot_y = 0;
    std::uint16_t width = 0;         // 1 to 256
    std::uint16_t height = 0;        // 1 to 256
    friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct CursorHidden {
    friend bool operator==(const CursorHidden&, const CursorHidden&) = default;
};

using CursorUpdate = std::variant<CursorShape, CursorHidden>;

// What the caller keeps between calls: nothing reported yet, then the last
// cursor reported (the X server's cursor serial is its handle) or hidden.
struct SeenCursor {
    enum class State : std::uint8_t { Nothing, Hidden, Shown };
    State state = State::Nothing;
    std::uint32_t serial = 0;  // Shown
    friend bool operator==(const SeenCursor&, const SeenCursor&) = default;
};

struct CursorPosition {
    std::int32_t x = 0;  // root-window (desktop) pixels
    std::int32_t y = 0;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

// One X cursor image as XFixes gives it: premultiplied ARGB, one value per
// pixel, alpha in the top byte. Nothing when the size is 0 or above 256, the
// hotspot lies outside or pixels are missing; Hidden when every pixel is
// fully transparent (X cannot tell "not showing" otherwise); else the
// straight-alpha picture.
std::optional<CursorUpdate> cursor_from_argb(std::uint32_t width, std::uint32_t height, std::uint32_t hotspot_x,
                                             std::uint32_t hotspot_y, std::span<const std::uint32_t> argb);

// Reads the cursor on a connection of its own, for one caller at a time.
// Cursor changes come as XFixes events, so an unchanged cursor costs no
// request.
class CursorReader {
public:
    // `display` as in DISPLAY; empty takes the environment's.
    static MediaResult<CursorReader> open(const std::string& display);
    CursorReader(CursorReader&&) noexcept;
    CursorReader& operator=(CursorReader&&) noexcept;
    ~CursorReader();

    // The cursor when it differs from `seen` (which is then updated), or
    // nothing when it is the same, cannot be read or breaks the rules of
    // cursor_from_argb (it is tried again at the next call).
    std::optional<CursorUpdate> capture_shape(SeenCursor& seen);
    // The pointer on the root window, or nothing when it cannot be read.
    std::optional<CursorPosition> position();

private:
    struct State;
    explicit CursorReader(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace bv::media
