#pragma once
// Key codes on their way from the controller's keyboard to the host's: USB
// HID usages (controller) to set-1 scan codes (the wire's key code), and
// scan codes to Linux input codes (host; the X server's evdev keycode is the
// input code plus 8).

#include <cstdint>
#include <optional>

namespace bv::media {

// `usage` = HID usage page x 65536 + usage. Extended keys come as 0xE0xx.
// Nothing for keys without a scan code (Pause among them) and other pages.
std::optional<std::uint16_t> hid_to_scan_code(std::uint32_t usage);

// Nothing for a scan code that no Linux key has, or whose high byte is
// neither 0 nor 0xE0.
std::optional<std::uint16_t> scan_code_to_input_code(std::uint16_t scan_code);

// The X keycode of a Linux input code under the evdev keymap.
inline constexpr std::uint32_t evdev_keycode_offset = 8;

}  // namespace bv::media
