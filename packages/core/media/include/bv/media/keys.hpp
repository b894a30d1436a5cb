#pragma once
// Key codes on their way from the controller's keyboard to the host's: USB
// HID usages (controller) to set-1 scan codes (the wire's key code), and
// scan codes to Linux input codes (host; the X server's evdev keycode is the
// input code plus 8). The one table lives here, in the header, so that the
// controller's application maps its keys back through the same table
// without linking the media library.

#include <linux/input-event-codes.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace bv::media {

namespace keys_detail {

// Keyboard page usages 0 to 231; 0 for usages without a scan code.
inline constexpr std::array<std::uint16_t, 232> keyboard_page = [] {
    std::array<std::uint16_t, 232> t{};
    constexpr std::uint16_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                           0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                           0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; ++i) t[std::size_t(4 + i)] = letters[i];
    for (int u = 30; u <= 39; ++u) t[std::size_t(u)] = std::uint16_t(u - 28);
    auto run = [&t](std::size_t first, std::initializer_list<std::uint16_t> codes) {
        for (std::uint16_t c : codes) t[first++] = c;
    };
    run(40, {0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35,
             0x3A});
    for (int u = 58; u <= 67; ++u) t[std::size_t(u)] = std::uint16_t(u + 1);
    run(68, {0x57, 0x58, 0xE037, 0x46});
    run(73, {0xE052, 0xE047, 0xE049, 0xE053, 0xE04F, 0xE051, 0xE04D, 0xE04B, 0xE050, 0xE048, 0x45, 0xE035, 0x37,
             0x4A, 0x4E, 0xE01C, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53, 0x56, 0xE05D});
    t[103] = 0x59;
    for (int u = 104; u <= 114; ++u) t[std::size_t(u)] = std::uint16_t(u - 4);
    t[115] = 0x76;
    run(127, {0xE020, 0xE030, 0xE02E});
    t[133] = 0x7E;
    run(135, {0x73, 0x70, 0x7D, 0x79, 0x7B});
    run(224, {0x1D, 0x2A, 0x38, 0xE05B, 0xE01D, 0x36, 0xE038, 0xE05C});
    return t;
}();

struct Pair {
    std::uint16_t from, to;
};

inline constexpr Pair consumer_page[] = {{0xB5, 0xE019}, {0xB6, 0xE010}, {0xB7, 0xE024}, {0xCD, 0xE022},
                                  {0xE2, 0xE020}, {0xE9, 0xE030}, {0xEA, 0xE02E}};

// Scan codes whose Linux code is not the scan code itself.
inline constexpr Pair linux_codes[] = {
    {0x59, KEY_KPEQUAL},        {0x64, KEY_F13},          {0x65, KEY_F14},         {0x66, KEY_F15},
    {0x67, KEY_F16},            {0x68, KEY_F17},          {0x69, KEY_F18},         {0x6A, KEY_F19},
    {0x6B, KEY_F20},            {0x6C, KEY_F21},          {0x6D, KEY_F22},         {0x6E, KEY_F23},
    {0x76, KEY_F24},            {0x7E, KEY_KPCOMMA},      {0x73, KEY_RO},          {0x70, KEY_KATAKANAHIRAGANA},
    {0x7D, KEY_YEN},            {0x79, KEY_HENKAN},       {0x7B, KEY_MUHENKAN},    {0xE01C, KEY_KPENTER},
    {0xE01D, KEY_RIGHTCTRL},    {0xE035, KEY_KPSLASH},    {0xE037, KEY_SYSRQ},     {0xE038, KEY_RIGHTALT},
    {0xE047, KEY_HOME},         {0xE048, KEY_UP},         {0xE049, KEY_PAGEUP},    {0xE04B, KEY_LEFT},
    {0xE04D, KEY_RIGHT},        {0xE04F, KEY_END},        {0xE050, KEY_DOWN},      {0xE051, KEY_PAGEDOWN},
    {0xE052, KEY_INSERT},       {0xE053, KEY_DELETE},     {0xE05B, KEY_LEFTMETA},  {0xE05C, KEY_RIGHTMETA},
    {0xE05D, KEY_COMPOSE},      {0xE020, KEY_MUTE},       {0xE030, KEY_VOLUMEUP},  {0xE02E, KEY_VOLUMEDOWN},
    {0xE019, KEY_NEXTSONG},     {0xE010, KEY_PREVIOUSSONG}, {0xE024, KEY_STOPCD},  {0xE022, KEY_PLAYPAUSE},
};

}  // namespace keys_detail

// `usage` = HID usage page x 65536 + usage. Extended keys come as 0xE0xx.
// Nothing for keys without a scan code (Pause among them) and other pages.
constexpr std::optional<std::uint16_t> hid_to_scan_code(std::uint32_t usage) {
    using namespace keys_detail;
    const std::uint32_t page = usage >> 16, id = usage & 0xFFFF;
    if (page == 7) {
        if (id >= keyboard_page.size() || keyboard_page[id] == 0) return std::nullopt;
        return keyboard_page[id];
    }
    if (page == 12)
        for (const Pair& p : consumer_page)
            if (p.from == id) return p.to;
    return std::nullopt;
}

// Nothing for a scan code that no Linux key has, or whose high byte is
// neither 0 nor 0xE0.
constexpr std::optional<std::uint16_t> scan_code_to_input_code(std::uint16_t scan_code) {
    using namespace keys_detail;
    for (const Pair& p : linux_codes)
        if (p.from == scan_code) return p.to;
    // Escape to F12: the Linux codes are the set-1 scan codes themselves.
    if (scan_code >= 0x01 && scan_code <= 0x58) return scan_code;
    return std::nullopt;
}

// The X keycode of a Linux input code under the evdev keymap.
inline constexpr std::uint32_t evdev_keycode_offset = 8;

namespace keys_detail {

// Linux input code to HID usage, the inverse of the two maps above. The
// consumer page goes first: mute and the volume keys sit on both pages, and
// their consumer usages are the ones keyboards send.
inline constexpr std::array<std::uint32_t, 256> input_code_usages = [] {
    std::array<std::uint32_t, 256> t{};
    auto put = [&t](std::uint32_t usage) {
        const auto scan = hid_to_scan_code(usage);
        if (!scan) return;
        const auto code = scan_code_to_input_code(*scan);
        if (code && *code < t.size() && t[*code] == 0) t[*code] = usage;
    };
    for (const Pair& p : consumer_page) put(12u << 16 | p.from);
    for (std::uint32_t id = 0; id < keyboard_page.size(); ++id) put(7u << 16 | id);
    return t;
}();

}  // namespace keys_detail

// The HID usage of a Linux input code; nothing for a code no usage maps to.
constexpr std::optional<std::uint32_t> input_code_to_hid(std::uint32_t code) {
    if (code >= keys_detail::input_code_usages.size() || keys_detail::input_code_usages[code] == 0)
        return std::nullopt;
    return keys_detail::input_code_usages[code];
}

}  // namespace bv::media
