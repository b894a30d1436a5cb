/*
 * Checks the table from USB HID usages to scan codes and the one from scan codes to Linux input
 * codes, then runs the first into the second. Both answer with no value for what they do not know.
 */
#include "bv/media/keys.hpp"

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <optional>

namespace bv::media {
namespace {

// The page fills the upper 16 bits, so usage(7, 4) is 0x70004. An id above 0xFFFF would spill into
// the page.
constexpr std::uint32_t usage(std::uint32_t page, std::uint32_t id) { return page << 16 | id; }

TEST(HidToScanCode, Table) {
    struct Case {
        std::uint32_t usage;
        std::optional<std::uint16_t> scan;
    };
    // Extended keys carry 0xE0 in the upper byte. The ends of runs, such as F1 and F10, and ids
    // just past them catch a shifted table.
    const Case cases[] = {
        {usage(7, 4), 0x1E},      // A
        {usage(7, 29), 0x2C},     // Z
        {usage(7, 30), 0x02},     // 1
        {usage(7, 39), 0x0B},     // 0
        {usage(7, 58), 0x3B},     // F1
        {usage(7, 67), 0x44},     // F10
        {usage(7, 70), 0xE037},   // Print Screen
        {usage(7, 72), std::nullopt},  // Pause
        {usage(7, 100), 0x56},    // non-US backslash
        {usage(7, 102), std::nullopt},
        {usage(7, 104), 0x64},    // F13
        {usage(7, 115), 0x76},    // F24
        {usage(7, 224), 0x1D},    // left Control
        {usage(7, 231), 0xE05C},  // right GUI
        {usage(7, 232), std::nullopt},
        {usage(12, 205), 0xE022},  // play/pause
        {usage(12, 226), 0xE020},  // mute
        {usage(12, 4), std::nullopt},
        {usage(1, 4), std::nullopt},
        {usage(1, 0x30), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(hid_to_scan_code(c.usage), c.scan) << std::hex << c.usage;
}

TEST(ScanCodeToInputCode, Table) {
    struct Case {
        std::uint16_t scan;
        std::optional<std::uint16_t> code;
    };
    // The upper byte counts: 0x1E is A, but 0x011E must give nothing instead of being cut to its
    // lower byte.
    const Case cases[] = {
        {0x01, KEY_ESC},          {0x1E, KEY_A},           {0x2A, KEY_LEFTSHIFT},   {0x58, KEY_F12},
        {0x59, KEY_KPEQUAL},      {0x76, KEY_F24},         {0xE01C, KEY_KPENTER},   {0xE04B, KEY_LEFT},
        {0xE05C, KEY_RIGHTMETA},  {0xE022, KEY_PLAYPAUSE}, {0x00, std::nullopt},    {0x7F, std::nullopt},
        {0xE001, std::nullopt},   {0xE11D, std::nullopt},  {0x011E, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(scan_code_to_input_code(c.scan), c.code) << std::hex << c.scan;
}

TEST(ScanCodeToInputCode, EveryKeyTheControllerSendsHasALinuxKey) {
    for (std::uint32_t page : {7u, 12u})
        for (std::uint32_t id = 0; id < 0x10000; ++id) {
            auto scan = hid_to_scan_code(usage(page, id));
            // Usages without a scan code are no failure. Those with one must have a Linux key, or
            // the press would be lost in the second step.
            if (!scan) continue;
            EXPECT_TRUE(scan_code_to_input_code(*scan)) << page << "/" << id << " " << std::hex << *scan;
        }
}

}  // namespace
}  // namespace bv::media
