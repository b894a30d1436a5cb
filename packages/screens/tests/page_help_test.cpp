// The help page in a real window over the real state, with the release
// feed of a test registration server in its web mode on loopback: the
// update tab's states, and the privacy link.

#include "pages_harness.hpp"

namespace bv::screens::testing {
namespace {

// Checks what the help page offers for a given pair of own version and released version, and where
// its privacy link leads. checked_as sets the version, lets the state finish one update check and
// only then shows the page, so the tests can read the result at once. The version and downloads on
// offer come from the arguments each test gives its server.
ProcessSetup setup;

class HelpPageTest : public PageTest {
protected:
    // Checks the feed of `link` as the application of `version`, then
    // shows the update tab.
    void checked_as(const TestServer& link, const std::string& version) {
        // The automatic check is off, so the one started below is the only one, and it runs with
        // the version set here.
        open_state(&link, R"({"check_updates": false})");
        state->set_app_version(version);
        // The callback writes to this local, so the wait below must not end before it has run.
        bool done = false;
        state->check_for_update([&] { done = true; });
        ASSERT_TRUE(wait_until([&] { return done; }));
        state->go(QStringLiteral("help"), QStringLiteral("update"));
        show(QStringLiteral("HelpPage { anchors.fill: parent }"));
    }
    // False for a missing item as well as for a hidden one, so a button may be left out or just
    // hidden.
    bool shown(const char* name) {
        QQuickItem* i = find(name);
        return i && i->isVisible();
    }
};

// The release has a download for Windows only, while the tests run on Linux: the newer version is
// named, but there is nothing to fetch.
TEST_F(HelpPageTest, ANewerReleaseWithoutADownloadHereShowsTheNoteAndNoButton) {
    TestServer link({"--link-mode", "--web", "--release-version", "9.9.9", "--release-download",
                     "windows=https://localhost/w"});
    checked_as(link, "1.0.0");
    EXPECT_EQ(text_of("updateState"), tr_key("update.newer", {{"version", "9.9.9"}}));
    EXPECT_TRUE(shown("noDownload"));
    EXPECT_FALSE(shown("download"));
    EXPECT_FALSE(shown("reinstall"));
    EXPECT_TRUE(item("checkNow")->isEnabled());
    shot("help_newer_no_download");
}

// Versions are equal at 1.0.0, so the Linux download appears as a reinstall and not as an update.
TEST_F(HelpPageTest, TheSameVersionWithADownloadIsUpToDateAndOffersItAgain) {
    TestServer link({"--link-mode", "--web", "--release-version", "1.0.0", "--release-download",
                     "linux=https://localhost/l"});
    checked_as(link, "1.0.0");
    EXPECT_EQ(text_of("updateState"), tr_key("update.upToDate"));
    EXPECT_TRUE(shown("reinstall"));
    EXPECT_FALSE(shown("download"));
    EXPECT_FALSE(shown("noDownload"));
}

TEST_F(HelpPageTest, ADevelopmentBuildNamesTheLatestReleaseAndNeverANewerOne) {
    TestServer link({"--link-mode", "--web", "--release-version", "9.9.9", "--release-download",
                     "linux=https://localhost/l"});
    // An empty version stands for a development build. It cannot be compared, so 9.9.9 is named as
    // the latest and no download is pushed.
    checked_as(link, "");
    EXPECT_EQ(text_of("thisVersion"), tr_key("update.devBuild"));
    EXPECT_EQ(text_of("updateState"), tr_key("update.latestIs", {{"version", "9.9.9"}}));
    EXPECT_FALSE(shown("download"));
}

TEST_F(HelpPageTest, ThePrivacyLinkOpensTheSitesPageOrIsCopied) {
    TestServer link({"--link-mode", "--web", "--release-version", "1.0.0"});
    RecordingOpener opener(folder);
    open_state(&link, R"({"check_updates": false})");
    state->go(QStringLiteral("help"), QStringLiteral("about"));
    show(QStringLiteral("HelpPage { anchors.fill: parent }"));
    const std::string page = "https://localhost:" + std::to_string(link.port) + "/privacy";
    click("privacyLink");
    // The recorder writes one line for each address, so this also proves that the link was opened
    // once.
    EXPECT_EQ(opener.opened(), page + "\n");
    // With nothing left to open links, the same click must fall back to the clipboard and say so.
    opener.take_away();
    click("privacyLink");
    EXPECT_EQ(message(), tr_key("common.copied", {{"what", tr_key("common.link")}}));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), page);
}

}  // namespace
}  // namespace bv::screens::testing
