// The settings and help pages' rules.

#include <bv/screens/settings_rules.hpp>

#include <gtest/gtest.h>

namespace bv::screens {
namespace {

// The tab list follows from four flags. The extra tab needs an administrator on a server that is
// not the link server; with either condition missing the five plain tabs stay, in this order.
TEST(SettingsTabs, OrganizationOnlyForAnAdministratorOfAnOrganisationServer) {
    const std::vector<std::string_view> plain = {"general", "computer", "connection", "notifications", "advanced"};
    EXPECT_EQ(settings_tabs({}), plain);
    EXPECT_EQ(settings_tabs({.token = true, .user = true, .admin = false, .link_server = false}), plain);
    EXPECT_EQ(settings_tabs({.token = true, .user = true, .admin = true, .link_server = true}), plain);
    const auto admin = settings_tabs({.token = true, .user = true, .admin = true, .link_server = false});
    EXPECT_EQ(admin.size(), 6u);
    // The extra tab goes in at index 4, where the plain list has "advanced", so it is not simply
    // appended.
    EXPECT_EQ(admin[4], "organization");

    // A sub-page that is no tab's key opens the first.
    EXPECT_EQ(chosen_tab(plain, std::string("organization")), "general");
    // The same key gave "general" with the plain list: a key counts only if the list passed in
    // holds it.
    EXPECT_EQ(chosen_tab(admin, std::string("organization")), "organization");
    EXPECT_EQ(chosen_tab(plain, std::string("connection")), "connection");
    EXPECT_EQ(chosen_tab(plain, std::nullopt), "general");
    EXPECT_EQ(chosen_tab(help_tabs, std::string("update")), "update");
    EXPECT_EQ(chosen_tab(help_tabs, std::string("x")), "how");
}

TEST(SettingsRules, ComputerNameAndFixedPassword) {
    // Two UTF-16 units in a QString as well, so a rule that counted units or code points would
    // give other results below.
    const QString e = QString::fromUtf8("e\u0301");  // one character of two code points
    QString name64, name65;
    for (int i = 0; i < 64; ++i) name64 += e;
    name65 = name64 + "x";
    // 64 characters are 128 units here, and the four blanks around them do not count towards the
    // limit; one more character in name65 breaks it.
    EXPECT_EQ(own_name_rule("  " + name64 + "  "), std::nullopt);
    EXPECT_EQ(own_name_rule(name65), "common.max64");
    EXPECT_EQ(own_name_rule(""), std::nullopt);
    // A name of blanks alone is stored as no name at all, not as an empty one.
    EXPECT_EQ(stored_own_name("   "), std::nullopt);
    EXPECT_EQ(stored_own_name("  Desk 2 "), "Desk 2");

    EXPECT_EQ(fixed_password_rule("12345"), "settings.fixedRule");
    EXPECT_EQ(fixed_password_rule("123456"), std::nullopt);
    EXPECT_EQ(fixed_password_rule("  34  "), std::nullopt);  // blanks count
    // Five characters but ten units: still under the minimum of six.
    EXPECT_EQ(fixed_password_rule(e + e + e + e + e), "settings.fixedRule");
}

app::Release release(std::optional<std::string> version, bool linux_download, bool published = true) {
    app::Release r;
    r.version = std::move(version);
    if (published) r.published = "2026-12-01";
    // Present in every release made here, so only the "linux" entry decides whether the tab offers
    // a download.
    r.downloads["windows"] = "https://example.invalid/w";
    if (linux_download) r.downloads["linux"] = "https://example.invalid/l";
    return r;
}

TEST(UpdateTab, StateLineAndButtons) {
    struct Case {
        UpdateView view;
        std::string key, version;
        bool download, reinstall, no_download, check_enabled;
    };
    // The rows also fix which state wins: a running check over an error, an error over a missing
    // release, then a release without a version, a newer one, the same one, and last one with no
    // own version to compare.
    const Case cases[] = {
        // A check runs: even with an earlier error, and the button is off.
        {{.checking = true, .error = "old"}, "update.checking", "", false, false, false, false},
        {{.error = "offline", .app_version = "1.0.0"}, "update.failed", "", false, false, false, true},
        {{.app_version = "1.0.0"}, "update.notChecked", "", false, false, false, true},
        {{.release = release(std::nullopt, true), .app_version = "1.0.0"}, "update.noneYet", "", false, false, false,
         true},
        // Newer without a download here: no button, the note.
        {{.release = release("2.0.0", false), .newer = true, .app_version = "1.0.0"}, "update.newer", "2.0.0", false,
         false, true, true},
        {{.release = release("2.0.0", true), .newer = true, .app_version = "1.0.0"}, "update.newer", "2.0.0", true,
         false, false, true},
        {{.release = release("1.0.0", true), .app_version = "1.0.0"}, "update.upToDate", "", false, true, false, true},
        {{.release = release("1.0.0", true)}, "update.latestIs", "1.0.0", false, true, false, true},
    };
    for (const auto& c : cases) {
        const UpdateTab t = update_tab(c.view);
        EXPECT_EQ(t.state_key, c.key);
        EXPECT_EQ(t.version, c.version) << c.key;
        EXPECT_EQ(t.download, c.download) << c.key;
        EXPECT_EQ(t.reinstall, c.reinstall) << c.key;
        EXPECT_EQ(t.no_download, c.no_download) << c.key;
        EXPECT_EQ(t.check_enabled, c.check_enabled) << c.key;
        // Expected from the input, not the table: true for the two 2.0.0 rows, with or without a
        // download.
        EXPECT_EQ(t.primary_icon, c.view.newer) << c.key;
    }
    // The helper sets a date here too, so the missing version alone turns this off.
    EXPECT_FALSE(update_tab({.release = release(std::nullopt, true)}).published);
    EXPECT_TRUE(update_tab({.release = release("1.0.0", true)}).published);
}

}  // namespace
}  // namespace bv::screens
