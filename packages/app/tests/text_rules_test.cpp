/*
 * Checks the rules for passwords and user names and the wording of a last-seen time, each through
 * a table of inputs and expected results. The rules return no value when the input is accepted and
 * otherwise the key of a text to show. The last-seen function also returns a text key, with the
 * number to fill in. It receives the current time as an argument, so the results do not depend on
 * the clock.
 */
#include "bv/app/last_seen.hpp"
#include "bv/app/text_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace bv::app {
namespace {

TEST(PasswordRule, CountsGraphemes) {
    struct Case {
        const char* password;
        bool ok;
    };
    // Eight characters as a reader sees them are required. Seven letters that each carry a
    // combining accent are fourteen code points but still seven characters, and extra accents on
    // one letter add nothing.
    const Case cases[] = {
        {"12345678", true},
        {"1234567", false},
        {"", false},
        {"😀😀😀😀😀😀😀😀", true},   // 16 UTF-16 code units, 8 characters
        {"😀😀😀😀😀😀😀", false},     // 14 code units, 7 characters
        {"👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽", false},  // 7 characters with skin tones, 28 code units
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", false},  // combining accents
        {"ééééééé\u0301\u0301a", true},
    };
    for (const Case& c : cases) {
        const auto rule = password_rule(QString::fromUtf8(c.password));
        EXPECT_EQ(!rule, c.ok) << c.password;
        if (rule) {
            EXPECT_EQ(*rule, "rule.password");
        }
    }
}

TEST(UserNameRule, Table) {
    struct Case {
        QString name;
        std::optional<std::string> want;
    };
    // Trimming comes first, so 65 blanks before an "x" leave a name of one character. Then the
    // length is checked, then the characters.
    const Case cases[] = {
        {"  ", "rule.userEmpty"},
        {"", "rule.userEmpty"},
        {"anna.berg@example-org", std::nullopt},
        {"  anna_1  ", std::nullopt},  // surrounding blanks are trimmed
        {"anna berg", "rule.userChars"},
        {"anna/berg", "rule.userChars"},
        {"anna\nberg", "rule.userChars"},
        {"anna\n", std::nullopt},
        {QString::fromUtf8("Ölçü٣名前"), std::nullopt},  // letters and digits of any script
        {QString(64, 'a'), std::nullopt},
        {QString(65, 'a'), "common.max64"},
        {QString(65, ' ') + "x", std::nullopt},
        {QString(65, '!'), "common.max64"},  // the length is checked before the characters
    };
    for (const Case& c : cases) EXPECT_EQ(user_name_rule(c.name), c.want) << c.name.toStdString();
}

TEST(LastSeen, Table) {
    const std::int64_t now = 1'800'000'000;
    struct Case {
        std::int64_t ago;
        TextKey want;
    };
    // Units are rounded down: 3599 seconds give 59 minutes, and one second short of a day gives 23
    // hours. Days are the largest unit.
    const Case cases[] = {
        {59, {"time.now", {}}},
        {-3600, {"time.now", {}}},  // in the future
        {60, {"time.minutes", {{"n", "1"}}}},
        {59 * 60 + 59, {"time.minutes", {{"n", "59"}}}},
        {61 * 60, {"time.hours", {{"n", "1"}}}},
        {24 * 3600 - 1, {"time.hours", {{"n", "23"}}}},
        {24 * 3600, {"time.days", {{"n", "1"}}}},
        {25 * 3600, {"time.days", {{"n", "1"}}}},
        {400 * 24 * 3600, {"time.days", {{"n", "400"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(last_seen(now - c.ago, now), c.want) << c.ago;
    // A time of zero means never seen, not a moment long ago.
    EXPECT_EQ(last_seen(0, now), (TextKey{"time.never", {}}));
    // Far-off times from a server's record do not overflow.
    EXPECT_EQ(last_seen(std::numeric_limits<std::int64_t>::min(), now).key, "time.days");
    // Subtracting the largest time from a negative now would leave the 64-bit range; it must still
    // count as in the future.
    EXPECT_EQ(last_seen(std::numeric_limits<std::int64_t>::max(), -now).key, "time.now");
}

}  // namespace
}  // namespace bv::app
