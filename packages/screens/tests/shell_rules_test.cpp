// The shell's pure rules: the status line's table and tooltip, and which
// prompt dialogs open and answer.

#include <bv/screens/prompt_tracker.hpp>
#include <bv/screens/status_line.hpp>

#include <gtest/gtest.h>

#include <string>

namespace bv::screens {
namespace {

struct StatusCase {
    HostingLine line;
    std::uint32_t colour;
    std::string key;
};

TEST(StatusLine, FirstMatchingRowDecides) {
    const StatusCase cases[] = {
        {{.unavailable = true, .link_state = "up", .allow = true}, 0xFF8B949E, "status.controlOnly"},
        {{.unavailable = true, .link_state = "down", .starting = true}, 0xFF8B949E, "status.controlOnly"},
        {{.link_state = "up", .allow = true}, 0xFF22B8CF, "status.incomingAllowed"},
        {{.link_state = "up"}, 0xFF2EA043, "status.ready"},
        {{.link_state = "weak", .allow = true}, 0xFFF08C00, "status.weak"},
        {{.link_state = "", .starting = true}, 0xFF8B949E, "status.connecting"},
        {{.link_state = "down", .starting = true}, 0xFF8B949E, "status.disconnected"},
        {{.link_state = ""}, 0xFF8B949E, "status.disconnected"},
    };
    for (const auto& c : cases) {
        const StatusView v = status_of(c.line);
        EXPECT_EQ(v.colour, c.colour) << c.key;
        EXPECT_EQ(v.key, c.key);
    }
}

TEST(StatusLine, TooltipJoinsWhatIsKnown) {
    EXPECT_EQ(status_tooltip({.link_state = "down", .server = "link.example", .rtt_ms = 42, .error = "refused"}),
              "link.example \u00B7 42 ms \u00B7 refused");
    // The error only while the line is not up.
    EXPECT_EQ(status_tooltip({.link_state = "up", .server = "s", .rtt_ms = 7, .error = "old"}), "s \u00B7 7 ms");
    EXPECT_EQ(status_tooltip({.link_state = "weak", .error = "slow"}), "slow");
    EXPECT_EQ(status_tooltip({}), "");
}

TEST(PromptTracker, OneDialogPerPromptAndAnswersOnlyThePendingOne) {
    PromptTracker t;
    EXPECT_EQ(t.changed(std::nullopt), std::nullopt);
    EXPECT_EQ(t.changed(1u), 1u);
    EXPECT_EQ(t.changed(1u), std::nullopt);  // the same prompt: no second dialog
    EXPECT_EQ(t.changed(2u), 2u);           // a newer prompt opens over the first
    // Accepting the replaced prompt's dialog answers nothing.
    EXPECT_FALSE(t.closed(1u, 2u));
    // The stale close keeps prompt 2 remembered: the next change opens nothing.
    EXPECT_EQ(t.changed(2u), std::nullopt);
    EXPECT_TRUE(t.closed(2u, 2u));
    EXPECT_EQ(t.last_opened(), std::nullopt);
}

TEST(PromptTracker, WithdrawnPromptIsNotAnswered) {
    PromptTracker t;
    ASSERT_EQ(t.changed(7u), 7u);
    // "prompt_gone": the dialog closes and answers nothing.
    EXPECT_FALSE(t.closed(7u, std::nullopt));
    EXPECT_EQ(t.changed(8u), 8u);
}

}  // namespace
}  // namespace bv::screens
