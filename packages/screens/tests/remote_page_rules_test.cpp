// The remote page's rules as tables: the connect target, the chips, the
// texts of the cards, the state block and the session view.

#include "remote/remote_page_rules.hpp"

#include <bv/app/texts.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace bv::screens::remote {
namespace {

using app::Json;
using app::core::Phase;
using app::core::RemoteView;

// Expected strings come from the same English table as the code under test, so a reworded text
// breaks nothing here; what is checked is the choice of key and its parameters. The table is
// loaded once, before the first test of the suite.
class RemotePageRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app::texts().load("en", app::asset_folder(std::filesystem::path(BV_SOURCE_DIR) / "packages/app"));
    }
    static std::string t(std::string_view key, const app::TextParams& p = {}) { return app::texts().t(key, p); }
};

TEST_F(RemotePageRules, TheConnectTargetIsTrimmedAndAnIdLosesItsSpaces) {
    // White space is cut from both ends, but inner spaces go only when the rest is an id: 123 456
    // 789 joins into nine digits while my desk pc stays. If nothing is left, there is no target.
    const struct {
        const char* field;
        std::optional<std::string> target;
    } rows[] = {
        {" 123 456 789 ", "123456789"},
        {"123456789", "123456789"},
        {"\t127.0.0.1\n", "127.0.0.1"},
        {"  my desk pc  ", "my desk pc"},  // a host name keeps its inner spaces
        {"desk-1.example:47810", "desk-1.example:47810"},
        {"", std::nullopt},
        {"    ", std::nullopt},
        {"\u3000", std::nullopt},  // an ideographic space is white space too
    };
    for (const auto& r : rows) EXPECT_EQ(connect_target(r.field), r.target) << "[" << r.field << "]";
}

TEST_F(RemotePageRules, ChipsShowTheBookFirstAtMostEightAndEachTargetOnce) {
    std::vector<app::BookEntry> book;
    for (int i = 1; i <= 9; ++i) book.push_back({.partner_id = std::to_string(100000000 + i), .name = "Pc " + std::to_string(i)});
    const std::vector<app::Recent> recent{{"127.0.0.1", ""}};
    // Nine book entries and one recent target meet the limit of eight. The book goes first and in
    // its own order, so the ninth entry and the recent target both fall away.
    const auto nine = recent_chips(book, recent);
    ASSERT_EQ(nine.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(nine[i].target, book[i].partner_id);
        EXPECT_TRUE(nine[i].book);
        EXPECT_FALSE(nine[i].removable);
    }

    // A recent target that is a book entry is shown once, as that entry.
    const std::vector<app::BookEntry> one{{.partner_id = "123456789", .name = ""}};
    // The recent entry's name Desk is lost with it: the book's entry wins even when its own name
    // is empty.
    const auto chips = recent_chips(one, {{"123456789", "Desk"}, {"host.lan", ""}, {"10.0.0.2", "Lab"}});
    ASSERT_EQ(chips.size(), 3u);
    // Without a name: the id in groups of three, isolated left to right.
    EXPECT_EQ(chips[0], (Chip{true, "123456789", "\u2066123 456 789\u2069", false}));
    // A target used as a label is wrapped in U+2066 and U+2069, so that right-to-left text around
    // it cannot reorder it; the name Lab below is shown bare.
    EXPECT_EQ(chips[1], (Chip{false, "host.lan", "\u2066host.lan\u2069", true}));
    EXPECT_EQ(chips[2], (Chip{false, "10.0.0.2", "Lab", true}));
    EXPECT_TRUE(recent_chips({}, {}).empty());
}

TEST_F(RemotePageRules, ThePasswordShowsADashBulletsOrItself) {
    EXPECT_EQ(password_text(std::nullopt, false), "\u2014");
    EXPECT_EQ(password_text(std::nullopt, true), "\u2014");
    EXPECT_EQ(password_text("abc123", false), "\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(password_text("abc123", true), "abc123");
    // One bullet per character that a person sees.
    EXPECT_EQ(password_text("e\u0301\U0001F600", false), "\u2022\u2022");
}

// A size needs both width and height. The rate is added only when fps is above zero; a missing
// kbps then counts as 0, and 2456.7 is rounded to 2457.
TEST_F(RemotePageRules, ThePictureTextGivesSizeAndRate) {
    const std::string rate = t("screen.rate", {{"fps", "30"}, {"kbps", "2457"}});
    const struct {
        std::optional<Json> video;
        std::string text;
    } rows[] = {
        {Json{{"width", 1920}, {"height", 1080}, {"fps", 30}, {"kbps", 2456.7}},
         "1920 \u00d7 1080 \u00b7 " + rate},
        {Json{{"width", 1920}, {"height", 1080}, {"fps", 0}, {"kbps", 2456.7}}, "1920 \u00d7 1080"},
        {Json{{"width", 1920}, {"height", 1080}}, "1920 \u00d7 1080"},
        {Json{{"width", 1280}, {"height", 720}, {"fps", 60}},
         "1280 \u00d7 720 \u00b7 " + t("screen.rate", {{"fps", "60"}, {"kbps", "0"}})},
        {Json{{"height", 1080}, {"fps", 30}}, t("screen.waiting")},
        {Json{{"width", "1920"}}, t("screen.waiting")},
        {std::nullopt, t("screen.waiting")},
    };
    for (const auto& r : rows) EXPECT_EQ(picture_text(r.video), r.text) << (r.video ? r.video->dump() : "none");
    // A whole number stored as a double is accepted, and a negative one becomes 0.
    EXPECT_EQ(video_number(Json{{"width", 1920.0}}, "width"), 1920);
    EXPECT_EQ(video_number(Json{{"width", -5}}, "width"), 0);
}

TEST_F(RemotePageRules, TrustAndTheOpenLine) {
    EXPECT_EQ(trust_text("bound"), t("trust.bound"));
    EXPECT_EQ(trust_text("pinned"), t("trust.pinned"));
    EXPECT_EQ(trust_text("unknown"), t("trust.unknown"));
    EXPECT_EQ(trust_text("Pinned"), "Pinned");  // compared exactly, shown unchanged
    EXPECT_EQ(trust_text("odd"), "odd");
    EXPECT_EQ(open_line(Json{{"address", "127.0.0.1:47810"}, {"transport", "Quic"}, {"trust", "pinned"}}),
              "127.0.0.1:47810 \u00b7 Quic \u00b7 " + t("trust.pinned"));
}

TEST_F(RemotePageRules, TheShownNameAndTheHeadLine) {
    RemoteView v;
    v.target = "127.0.0.1";
    EXPECT_EQ(shown_name(v), "127.0.0.1");
    v.open = Json{{"event", "open"}, {"computer", ""}};
    EXPECT_EQ(shown_name(v), "127.0.0.1");  // an empty computer shows the target
    v.open = Json{{"event", "open"}, {"computer", "Desk"}};
    EXPECT_EQ(shown_name(v), "Desk");

    const struct {
        Phase phase;
        bool opened;
        std::string head;
    } rows[] = {
        {Phase::connecting, false, t("remote.connecting", {{"target", "127.0.0.1"}})},
        {Phase::open, true, t("remote.connected", {{"name", "Desk"}})},
        {Phase::done, false, t("remote.notConnected")},
        {Phase::done, true, t("remote.ended")},
    };
    // Each row sets both fields anew, since `v` still holds values from the checks above. In phase
    // done the open event decides: present means the session ended, absent means it never
    // connected.
    for (const auto& r : rows) {
        v.phase = r.phase;
        v.open = r.opened ? std::optional(Json{{"computer", "Desk"}}) : std::nullopt;
        EXPECT_EQ(session_head(v), r.head);
    }
    // With equal texts the two done rows could not be told apart.
    EXPECT_NE(t("remote.notConnected"), t("remote.ended"));
}

// Digits after the 32nd are cut and the case of letters is kept. A short value comes back
// unchanged, without padding.
TEST_F(RemotePageRules, TheIdentityIsComparedByItsFirst32DigitsInGroupsOf8) {
    const std::string key = "0123456789abcdef0123456789ABCDEFffffffffffffffffffffffffffffffff";
    EXPECT_EQ(short_identity(key), "01234567 89abcdef 01234567 89ABCDEF");
    EXPECT_EQ(short_identity("abc"), "abc");
    EXPECT_EQ(short_identity(""), "");
}

// A request that arrives during an attempt or an open session is dropped, so it does not replace
// the one under way.
TEST_F(RemotePageRules, APendingRequestConnectsOnlyWhileIdleOrDone) {
    EXPECT_EQ(pending_action(std::nullopt, Phase::idle), Pending::none);
    EXPECT_EQ(pending_action("123456789", Phase::idle), Pending::connect);
    EXPECT_EQ(pending_action("123456789", Phase::done), Pending::connect);
    EXPECT_EQ(pending_action("123456789", Phase::open), Pending::drop);
    EXPECT_EQ(pending_action("123456789", Phase::connecting), Pending::drop);
}

}  // namespace
}  // namespace bv::screens::remote
