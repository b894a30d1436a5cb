// The settings page in a real window over the real state: which tab opens,
// the rename and fixed-password dialogs with their rules, a rename of a
// running host, the switch that cannot change, the notifications' note, the
// folders and the versions; clicks and typing through xdotool.

#include "pages_harness.hpp"

namespace bv::screens::testing {
namespace {

// Works through the tabs of the settings page and compares what the rows show with what the state
// has stored. open_on picks the sub-page in the state before the page is made, because the page
// takes its first tab from there. After that, press and answer run a dialog from its button to
// Enter, and node finds the rows, including those made by a Repeater. Stored values are polled,
// while refused input is checked to have left the settings alone.
ProcessSetup setup;

const QString page_qml = QStringLiteral("SettingsPage { anchors.fill: parent }");

class SettingsPageTest : public PageTest {
protected:
    void open_on(const char* sub) {
        open_state(nullptr, R"({"check_updates": false})");
        // Without a sub-page an invalid QVariant is passed, which is a case of its own beside an
        // unknown name.
        state->go(QStringLiteral("settings"), sub ? QVariant(QString::fromLatin1(sub)) : QVariant());
        show(page_qml);
    }
    // By the visual tree: items that a Repeater made are not QObject
    // children of the window.
    static QQuickItem* visual(QQuickItem* under, const QString& name) {
        // Searches depth first and returns the first visible match. A hidden item of that name
        // does not end the search; its children and the items after it are still tried.
        if (!under) return nullptr;
        if (under->objectName() == name && under->isVisible()) return under;
        for (QQuickItem* c : under->childItems())
            if (QQuickItem* f = visual(c, name)) return f;
        return nullptr;
    }
    QQuickItem* node(const char* name) {
        // Keeps the last result of the polling below: the visual tree is tried first, then the
        // fixture's find. It stays null if ten seconds pass without a match.
        QQuickItem* found = nullptr;
        wait_until([&] { return (found = visual(window->contentItem(), QString::fromLatin1(name))) != nullptr ||
                                (found = item_now(name)) != nullptr; },
                   std::chrono::seconds(10));
        return found;
    }
    QQuickItem* item_now(const char* name) {
        QQuickItem* i = find(name);
        return i && i->isVisible() ? i : nullptr;
    }
    int current_tab() { return node("pageTabs")->property("currentIndex").toInt(); }
    // After a dialog has closed: its exit takes a moment.
    void press(const char* name) {
        // Waits before the click, so that a dialog from the step before is no longer in the way.
        settle_for(400);
        click(node(name));
    }
    // Types into the dialog's field and presses Enter.
    void answer(const std::string& text) {
        // The new text replaces what stands in the field, so a refused answer can be followed by
        // another without clearing it.
        fill("dialogField", text);
        key("Return");
    }
};

TEST_F(SettingsPageTest, TheSubPageChoosesTheTabAndAnUnknownOneOpensGeneral) {
    struct Case {
        const char* sub;
        int tab;
    };
    // Not an administrator: no organization tab, so that sub-page is unknown.
    for (const Case c : {Case{"connection", 2}, Case{"advanced", 4}, Case{"organization", 0}, Case{"nothing", 0},
                         Case{nullptr, 0}}) {
        // Each case gets a fresh state and page, since the tab is chosen when the page opens.
        open_on(c.sub);
        EXPECT_EQ(current_tab(), c.tab) << (c.sub ? c.sub : "none");
        // Taken down before the next round opens its own, the page before the state it reads from.
        window = nullptr;
        engine.reset();
        state.reset();
    }
}

TEST_F(SettingsPageTest, ARenameKeeps64CharactersRefuses65AndBlanksBringTheHostNameBack) {
    open_on("computer");
    press("nameRowButton");
    ASSERT_TRUE(dialog());
    answer(std::string(65, 'x'));
    EXPECT_EQ(text_of("dialogError"), tr_key("common.max64"));
    // A refused name must not reach the settings, not even cut to length.
    EXPECT_FALSE(state->settings().computer_name);
    // 68 characters are typed, but the two blanks on each side go first; the 64 that remain are
    // just within the limit.
    answer("  " + std::string(64, 'y') + "  ");
    ASSERT_TRUE(wait_until([&] { return state->settings().computer_name.has_value(); }));
    EXPECT_EQ(*state->settings().computer_name, std::string(64, 'y'));
    EXPECT_EQ(node("nameRow")->property("value").toString().toStdString(), std::string(64, 'y'));

    press("nameRowButton");
    ASSERT_TRUE(dialog());
    answer("   ");
    // A blank name is no error here: it removes the stored one, and the row falls back to the host
    // name, "desk" in these tests.
    ASSERT_TRUE(wait_until([&] { return !state->settings().computer_name; }));
    EXPECT_EQ(node("nameRow")->property("value").toString(), "desk");
    // Hosting did not run: nothing was started.
    EXPECT_EQ(state->incoming().state(), "stopped");
}

TEST_F(SettingsPageTest, AFixedPasswordNeedsSixCharactersAndACancelStaysTemporary) {
    open_on("computer");
    press("fixed");
    ASSERT_TRUE(dialog());
    // Five characters, one below the limit. The dialog stays open with the rule, so it can be
    // cancelled afterwards.
    answer("12345");
    EXPECT_EQ(text_of("dialogError"), tr_key("settings.fixedRule"));
    click("dialogCancel");
    settle_for(200);
    // Clicking "fixed" only opened the dialog. With no password stored the choice must go back to
    // temporary, or the page would show a mode that is not in force.
    EXPECT_FALSE(state->settings().fixed_password);
    EXPECT_TRUE(node("temporary")->property("checked").toBool());
    EXPECT_FALSE(node("fixed")->property("checked").toBool());

    press("fixed");
    ASSERT_TRUE(dialog());
    answer(" 2345 ");  // blanks count and stay
    ASSERT_TRUE(wait_until([&] { return state->settings().fixed_password.has_value(); }));
    // Blank, four digits, blank: six characters as typed. Trimmed there would be four, and they
    // would be refused.
    EXPECT_EQ(*state->settings().fixed_password, " 2345 ");
    EXPECT_TRUE(node("fixed")->property("checked").toBool());
    EXPECT_TRUE(node("fixedChange")->isVisible());

    press("temporary");
    // Choosing the temporary password deletes the fixed one, with no dialog in between.
    ASSERT_TRUE(wait_until([&] { return !state->settings().fixed_password; }));
    EXPECT_FALSE(node("fixed")->property("checked").toBool());
}

TEST_F(SettingsPageTest, TheAskSwitchCannotBeChanged) {
    open_on("computer");
    QQuickItem* ask = node("ask");
    ASSERT_TRUE(ask);
    EXPECT_TRUE(ask->property("checked").toBool());
    EXPECT_FALSE(ask->property("hasAction").toBool());
    // Tried with the mouse and then the keyboard, as either could turn an ordinary switch.
    click(ask);
    key("space");
    EXPECT_TRUE(ask->property("checked").toBool());
}

TEST_F(SettingsPageTest, VersionsNameTheMissingCoreAndADevelopmentBuild) {
    open_state(nullptr, R"({"check_updates": false})");
    state->set_app_version("");  // the program of a development build answers none
    state->go(QStringLiteral("settings"), QStringLiteral("advanced"));
    show(page_qml);
    // No core library beside this test program: why it did not load.
    const QString core = node("coreVersion")->property("value").toString();
    // The row gives the name of the library, so a reader can tell what failed to load.
    EXPECT_TRUE(core.contains("libbelvantor_client.so")) << core.toStdString();
    EXPECT_EQ(node("appVersion")->property("value").toString(), tr_key("update.devBuild"));
    // The row has to match the address the state really uses.
    EXPECT_EQ(node("serverRow")->property("value").toString().toStdString(), state->api().address());
}

TEST_F(SettingsPageTest, ARenameRestartsARunningHostOnce) {
    open_scripted_state(nullptr, R"({"check_updates": false})");
    state->start_host();
    // Waits for the id too, so the rename meets a host that is fully up and has to be restarted.
    ASSERT_TRUE(wait_until([&] { return host_starts() == 1 && state->incoming().host_id() != 0; }));
    state->go(QStringLiteral("settings"), QStringLiteral("computer"));
    show(page_qml);
    press("nameRowButton");
    ASSERT_TRUE(dialog());
    answer("Front desk");
    ASSERT_TRUE(wait_until([&] { return host_starts() == 2; }));
    // A surplus restart would come after the count has reached 2, so it is given time to show.
    settle_for(500);
    std::string last;
    EXPECT_EQ(host_starts(&last), 2);
    // The new name must be in the record of the last start; a restart with the old one would miss
    // its purpose.
    EXPECT_NE(last.find("Front desk"), std::string::npos) << last;
    // The page goes before the state that it shows, and the state goes with its host while the
    // test is still running.
    window = nullptr;
    engine.reset();
    state.reset();
}

TEST_F(SettingsPageTest, TheNotificationsNoteSaysWhereTheChoiceIsKept) {
    TestServer link({"--link-mode", "--user", "ann@example.org:secret-pw"});
    open_state(&link, R"({"check_updates": false})");
    state->go(QStringLiteral("settings"), QStringLiteral("notifications"));
    show(page_qml);
    // Signed out, the choice can be kept on this computer only; once ann is signed in the same
    // note must change without the page being opened again.
    EXPECT_EQ(node("notifyNote")->property("text").toString(), tr_key("notify.savedHere"));
    ASSERT_TRUE(sign_in("ann@example.org", "secret-pw"));
    EXPECT_TRUE(wait_until([&] { return node("notifyNote")->property("text").toString() == tr_key("notify.savedBoth"); }));
}

TEST_F(SettingsPageTest, AFolderIsMadeAndOpenedOrItsPathCopied) {
    RecordingOpener opener(folder);
    open_on("advanced");
    const QString logs = node("logFolder")->property("value").toString();
    ASSERT_FALSE(logs.isEmpty());
    // Removes the folder first, so that it can only exist afterwards if the button made it.
    fs::remove_all(logs.toStdString());
    click(node("logFolderOpen"));
    EXPECT_EQ(opener.opened(), logs.toStdString() + "\n");
    EXPECT_TRUE(fs::is_directory(logs.toStdString()));

    // With the opener gone the other folder's button must put the path on the clipboard and say
    // what was copied.
    opener.take_away();
    click(node("settingsFolderOpen"));
    const QString settings_dir = node("settingsFolder")->property("value").toString();
    EXPECT_EQ(message(), tr_key("common.copied", {{"what", tr_key("advanced.folder")}}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), settings_dir);
}

}  // namespace
}  // namespace bv::screens::testing
