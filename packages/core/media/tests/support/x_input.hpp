#pragma once
// What an X server holds down and where its pointer is, read as a test's
// own X client.

#include <array>
#include <cstdint>
#include <string>

namespace bv::media::testing {

struct HeldInput {
    std::array<std::uint8_t, 32> keys{};  // one bit per keycode
    std::uint16_t buttons = 0;            // XCB_KEY_BUT_MASK_BUTTON_1 .. _5
    int x = 0, y = 0;                     // the pointer on the root window
    bool read = false;                    // false: the server could not be asked

    bool key(std::uint8_t keycode) const { return (keys[keycode / 8] >> (keycode % 8)) & 1; }
    // Unknown counts as held, so that a failed read never passes for released.
    bool anything() const;
};

HeldInput held_input(const std::string& display);

}  // namespace bv::media::testing
