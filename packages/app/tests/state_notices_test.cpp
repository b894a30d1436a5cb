// The notices the application adds itself.
#include <bv/app/state/state_notices.hpp>

#include <gtest/gtest.h>

namespace bv::app {
namespace {

// Loads the English texts from the source tree, so the titles checked below are built from the
// application's own assets.
Texts english() {
    Texts t;
    t.load("en", asset_folder(std::filesystem::path(BV_SOURCE_DIR) / "packages/app"));
    return t;
}

TEST(StateNotices, ANewerReleaseGivesOneNoticeHoweverOftenItIsChecked) {
    const Texts texts = english();
    Json feed = {{"version", "0.2.230"}, {"published", "2026-12-01"}, {"notes", "n"}, {"downloads", Json::object()}};
    // The fetch function calls done at once, so check() already has its result when
    // add_update_notice runs right after it.
    Updates updates([&](auto done) { done(std::optional<Json>(feed)); });
    Notices notices;
    for (int i = 0; i < 3; ++i) {
        updates.check();
        // Three checks of the same release must end in one notice, so a repeated add has to
        // recognise the one already there.
        add_update_notice(updates, "0.2.229", notices, texts);
    }
    const auto items = notices.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].action, "update");
    EXPECT_NE(items[0].title.find("0.2.230"), std::string::npos);

    // Not newer, or a development build: nothing.
    Notices none;
    // The running version equals the one in the feed, so it is not newer; the empty version on the
    // next line stands for a development build.
    add_update_notice(updates, "0.2.230", none, texts);
    add_update_notice(updates, "", none, texts);
    EXPECT_TRUE(none.items().empty());
}

TEST(StateNotices, SessionEvents) {
    const Texts texts = english();
    Settings settings;
    Notices notices;
    // The name is empty, so the address takes its place in the title.
    add_session_notice({{"event", "session"}, {"state", "open"}, {"name", ""}, {"address", "10.0.0.2"}}, settings,
                       notices, texts);
    add_session_notice({{"event", "session"}, {"state", "ended"}, {"text", "Closed by the controller."}}, settings,
                       notices, texts);
    auto items = notices.items();
    ASSERT_EQ(items.size(), 2u);
    // The two notices are told apart by their body, so the test does not depend on the order in
    // which items() returns them.
    const auto& opened = items[0].body == "10.0.0.2" ? items[0] : items[1];
    const auto& ended = items[0].body == "10.0.0.2" ? items[1] : items[0];
    EXPECT_NE(opened.title.find("10.0.0.2"), std::string::npos);
    EXPECT_EQ(opened.action, "remote");
    EXPECT_EQ(ended.body, "Closed by the controller.");

    settings.notify_sessions = false;
    Notices quiet;
    add_session_notice({{"event", "session"}, {"state", "open"}, {"name", "Desk"}}, settings, quiet, texts);
    EXPECT_TRUE(quiet.items().empty());
}

}  // namespace
}  // namespace bv::app

namespace bv::app {
namespace {

TEST(StateNotices, TheWebApisNoticesTheSwitchesAskFor) {
    // The notice with an empty kind follows the account switch: with news off and account on, 2
    // and 3 are kept, and with the switches reversed only 1 is.
    const std::vector<Notice> list{{.id = 1, .kind = "news"}, {.id = 2, .kind = "account"}, {.id = 3, .kind = ""}};
    const struct {
        bool news, account;
        std::vector<std::int64_t> kept;
    } cases[] = {{true, true, {1, 2, 3}}, {false, true, {2, 3}}, {true, false, {1}}, {false, false, {}}};
    for (const auto& c : cases) {
        Settings s;
        s.notify_news = c.news;
        s.notify_account = c.account;
        std::vector<std::int64_t> kept;
        for (const auto& n : wanted_notices(list, s)) kept.push_back(n.id);
        EXPECT_EQ(kept, c.kept) << c.news << c.account;
    }
    // Negative ids are left out, while 0 counts as a web id and the order is kept.
    EXPECT_EQ(web_notice_ids({-1, 4, -2, 0}), (std::vector<std::int64_t>{4, 0}));
}

}  // namespace
}  // namespace bv::app
