// The top bar: its rules as tables, and the bar in a real window over the
// real state at the widths where it changes, its theme button, bell and
// language panel with real clicks, and the panels' side in a
// right-to-left language.

#include "pages_harness.hpp"

#include "top_bar_state.hpp"

#include <sys/stat.h>

namespace bv::screens::testing {
namespace {

// Checks the top bar in two ways: the plain functions behind its badge, notice ages, theme cycle
// and links are called directly, and the bar itself runs in a window through TopBarTest. Each
// window test opens a state, then calls bar(), then looks items up by object name and acts on them
// with xdotool or through the bar's own state object. The object declared here is built during
// static initialization, so the display, the temporary folder and the environment are set before
// gui_app() makes the application.
ProcessSetup setup;

// Opens no state, so it loads the English table itself. Expected ages come from tr_key over that
// same table, so rewording a text breaks nothing here.
TEST(TopBarRules, BadgesAgesThemesLinks) {
    gui_app();
    app::texts().load("en", app::asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app"));
    EXPECT_EQ(badge_label(0), "");
    EXPECT_EQ(badge_label(9), "9");
    EXPECT_EQ(badge_label(10), "9+");
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t minute = 60'000, hour = 60 * minute;
    struct Case {
        std::int64_t created;
        QString shown;
    };
    // Ages round down: 23 hours 59 minutes still reads as 23 hours, and exactly 24 hours becomes 1
    // day. A creation time 30 seconds ahead of now, as from a clock that differs, counts as just
    // now.
    for (const auto& c : {Case{now + 30'000, tr_key("time.now")},
                          Case{now - 59 * minute, tr_key("time.minutes", {{"n", "59"}})},
                          Case{now - 23 * hour - 59 * minute, tr_key("time.hours", {{"n", "23"}})},
                          Case{now - 24 * hour, tr_key("time.days", {{"n", "1"}})}})
        EXPECT_EQ(notice_age(c.created, now), c.shown);
    EXPECT_EQ(next_theme("system"), "dark");
    EXPECT_EQ(next_theme("dark"), "light");
    EXPECT_EQ(next_theme("light"), "system");
    EXPECT_TRUE(opens_link("/news/1"));
    EXPECT_FALSE(opens_link(".evil.example/x"));
    EXPECT_FALSE(opens_link(""));
}

class TopBarTest : public PageTest {
protected:
    // Every call builds a new engine and window, so item pointers and logic() results from an
    // earlier call are dangling afterwards.
    void bar(int width) {
        show(QStringLiteral("Column { anchors.fill: parent; TopBar { objectName: \"bar\"; width: %1 } }").arg(width),
             width, 500);
    }
    // Needs bar() first, as the state object is looked up by type among the bar's QObject
    // children.
    TopBarState* logic() { return find("bar")->findChild<TopBarState*>(); }
};

TEST_F(TopBarTest, NarrowBarsDropTheWordmarkTheCodeAndTheTabsText) {
    open_state(nullptr, R"({"check_updates": false})");
    bar(440);
    EXPECT_TRUE(item("barWordmark")->isVisible());
    EXPECT_EQ(item("barLanguage")->property("text").toString(), "EN");
    shot("topbar_440");
    struct Case {
        int width;
        bool wordmark, code, tab_text;
    };
    // Each pair of widths straddles a limit: 440 above and 439 here for the wordmark and the code,
    // 380 and 379 for the tab's text.
    for (const auto& c : {Case{439, false, false, true}, Case{380, false, false, true}, Case{379, false, false, false}}) {
        bar(c.width);
        settle_for(200);
        const QImage img = shot("topbar_" + std::to_string(c.width));
        // find() reads the item as it is now, while item() would spend its ten seconds waiting for
        // a hidden wordmark to show.
        EXPECT_EQ(find("barWordmark")->isVisible(), c.wordmark) << c.width;
        EXPECT_EQ(!item("barLanguage")->property("text").toString().isEmpty(), c.code) << c.width;
        QQuickItem* tab = item("barRemoteTab");
        EXPECT_EQ(!tab->property("text").toString().isEmpty(), c.tab_text) << c.width;
        // The icon-alone tab is a small square.
        if (!c.tab_text) {
            EXPECT_LT(tab->width(), 60) << c.width;
        }
        // Nothing is drawn past the bar's end.
        EXPECT_EQ(img.width(), c.width);
    }
}

TEST_F(TopBarTest, ThreeThemeTapsFromSystemGiveDarkLightSystem) {
    open_state(nullptr, R"({"check_updates": false})");
    bar(600);
    ASSERT_EQ(state->property("themeMode").toString(), "system");
    // Each tap starts from the mode the last one left, so the waits also keep the taps in step.
    for (const char* expected : {"dark", "light", "system"}) {
        click("barTheme");
        EXPECT_TRUE(wait_until([&] { return state->property("themeMode").toString() == expected; })) << expected;
    }
}

TEST_F(TopBarTest, TheBellWithoutUnreadHasNoBadgeAndMarkAllIsDisabled) {
    open_state(nullptr, R"({"check_updates": false})");
    bar(600);
    EXPECT_FALSE(find("barBadge")->isVisible());
    click("barBell");
    ASSERT_TRUE(item("bellMarkAll"));
    EXPECT_FALSE(item("bellMarkAll")->isEnabled());
    EXPECT_TRUE(item("bellNone")->isVisible());
    shot("topbar_bell");
}

TEST_F(TopBarTest, ANoticesLinkOpensOnlyAsAPathOfTheSiteAndItsActionRuns) {
    RecordingOpener opener(folder);
    open_state(nullptr, R"({"check_updates": false})");
    bar(600);
    // The refused link does not stop the action: the section still changes.
    logic()->openNotice({{"id", 7}, {"link", ".evil.example/x"}, {"action", "remote"}});
    EXPECT_EQ(state->property("section").toString(), "remote");
    logic()->openNotice({{"id", 8}, {"link", "/news/8"}, {"action", "update"}});
    EXPECT_EQ(state->property("section").toString(), "help");
    EXPECT_EQ(state->property("sub").toString(), "update");
    ASSERT_FALSE(opener.opened().empty());
    // opened() returns as soon as one line is logged, so this leaves time for a wrongly opened
    // second link to appear before the exact comparison.
    settle_for(300);
    EXPECT_EQ(opener.opened(), "https://web.test/news/8\n");  // and nothing for the other
}

TEST_F(TopBarTest, TheLanguageSearchAndItsPicks) {
    open_state(nullptr, R"({"check_updates": false})");
    bar(600);
    TopBarState* l = logic();
    auto codes = [&](const char* q) {
        std::vector<std::string> out;
        for (const QVariant& v : l->languages(q)) out.push_back(v.toMap()["code"].toString().toStdString());
        return out;
    };
    auto has = [](const std::vector<std::string>& v, const char* c) { return std::find(v.begin(), v.end(), c) != v.end(); };
    EXPECT_TRUE(has(codes("Deutsch"), "de"));
    EXPECT_TRUE(has(codes("DEUTSCH"), "de"));
    EXPECT_TRUE(has(codes("german"), "de"));
    for (const auto& c : codes("de")) {
        const QVariantList all = l->languages("de");
        (void)c;
        for (const QVariant& v : all) {
            const QVariantMap m = v.toMap();
            // The three fields are joined with spaces so that a match cannot span two of them.
            EXPECT_TRUE((m["native"].toString() + " " + m["english"].toString() + " " + m["code"].toString())
                            .toLower()
                            .contains("de"));
        }
        break;
    }
    // A search of blanks only counts as empty and keeps the system row; one letter among blanks
    // hides it.
    EXPECT_TRUE(TopBarState::showsSystem("   "));
    EXPECT_FALSE(TopBarState::showsSystem(" d "));

    // Real input: the panel, then Enter on an empty search picks English.
    state->setLanguage(QString("de"));
    click("barLanguage");
    ASSERT_TRUE(item("languageSearch"));
    settle_for(300);
    EXPECT_EQ(text_of("languageRow0"), tr_key("lang.system"));
    shot("topbar_languages");
    // The language was German and the first row is the system one, so English can only come from
    // Enter's own rule for an empty search.
    key("Return");
    EXPECT_TRUE(wait_until([&] { return state->property("language").toString() == "en"; }));
    EXPECT_TRUE(wait_until([&] { return !object("languagePanel")->property("visible").toBool(); }));
    // Typing narrows the list; a tap on the row picks it.
    click("barLanguage");
    settle_for(300);
    type("Deutsch");
    // Until the list has narrowed, row 0 is still the system row, and a click would pick that.
    ASSERT_TRUE(wait_until([&] { return text_of("languageRow0") == "Deutsch"; }));
    click("languageRow0");
    EXPECT_TRUE(wait_until([&] { return state->property("language").toString() == "de"; }));
}

TEST_F(TopBarTest, PanelsOpenToTheOtherSideInARightToLeftLanguage) {
    open_state(nullptr, R"({"check_updates": false})");
    bar(700);
    auto panel_edges = [&](const char* button_name, const char* panel_name) {
        click(button_name);
        QQuickItem* button = item(button_name);
        QQuickItem* panel = nullptr;
        wait_until([&] {
            // A popup is no QQuickItem, so it is found in the object tree and reached through its
            // content item.
            QObject* p = object(panel_name);
            panel = p ? p->property("contentItem").value<QQuickItem*>() : nullptr;
            return panel && panel->isVisible();
        });
        settle_for(300);
        const qreal b0 = button->mapToScene({0, 0}).x(), b1 = b0 + button->width();
        QQuickItem* bg = panel->parentItem();  // the popup's item
        const qreal p0 = bg->mapToScene({0, 0}).x(), p1 = p0 + bg->width();
        // Closed again so that the next call's click opens the panel afresh.
        key("Escape");
        settle_for(300);
        return std::pair{std::pair{b0, b1}, std::pair{p0, p1}};
    };
    auto [ltr_button, ltr_panel] = panel_edges("barBell", "bellPanel");
    EXPECT_NEAR(ltr_panel.second, ltr_button.second, 1.5);  // end edges (right) line up
    EXPECT_LT(ltr_panel.first, ltr_button.first);

    state->setLanguage(QString("ar"));
    // The same window stays open: its mirroring is bound to the language's direction, so the bar
    // has to turn round live.
    ASSERT_TRUE(wait_until([&] { return app::texts().rtl(); }));
    settle_for(300);
    auto [rtl_button, rtl_panel] = panel_edges("barBell", "bellPanel");
    EXPECT_NEAR(rtl_panel.first, rtl_button.first, 1.5);  // end edges (left) line up
    EXPECT_GT(rtl_panel.second, rtl_button.second);
    shot("topbar_rtl");
}

}  // namespace
}  // namespace bv::screens::testing
