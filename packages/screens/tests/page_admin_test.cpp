// The administrator's lists (all computers, users) in a real window over
// the real state, signed in as an administrator of the test registration
// server on loopback; chips, menus and dialogs through xdotool.

#include "pages_harness.hpp"

#include "admin_lists_state.hpp"

#include <QDateTime>

namespace bv::screens::testing {
namespace {

// Drives the administrator's computer and user lists against a test server that each test starts
// with just the accounts it needs, and checks the name and subtitle rules on their own without a
// page. admin_page opens the state, signs ann in and shows one page; from there the steps of a
// test build on each other, as rows are found by their index, such as allTitle0. Answers come
// later than the click that asks for them, so results are polled with wait_until. What was really
// sent is read from the server's request log.
ProcessSetup setup;

TEST(AdminRules, NamesCountsAndLocks) {
    gui_app();
    // The texts must be loaded before the first check, since user_subtitle and tr_key are compared
    // as finished English texts.
    app::texts().load("en", app::asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app"));
    EXPECT_EQ(computer_name_rule("   "), "all.enterName");
    // 64 times ä is 128 bytes in UTF-8 but still passes: the limit counts characters, not bytes.
    EXPECT_FALSE(computer_name_rule(QString(64, u'ä')));
    EXPECT_EQ(computer_name_rule(" " + QString(64, 'a')), "common.max64");
    // A fixed time in seconds, handed in, so the lock checks do not depend on the clock.
    const std::int64_t now = 1'800'000'000;
    auto sub = [&](std::int64_t computers, std::int64_t locked) {
        return user_subtitle(app::User{1, "bob", false, computers, locked}, now);
    };
    const QString user = tr_key("account.user") + QString::fromUtf8(" · ");
    // Only a count of 1 takes the singular text; 0 and 2 both take the plural.
    EXPECT_EQ(sub(1, 0), user + tr_key("users.computer", {{"n", "1"}}));
    EXPECT_EQ(sub(0, 0), user + tr_key("users.computers", {{"n", "0"}}));
    EXPECT_EQ(sub(2, 0), user + tr_key("users.computers", {{"n", "2"}}));
    // A lock that ends exactly now is over already: with locked equal to now nothing is added,
    // with one second more the locked note ends the line.
    EXPECT_FALSE(sub(2, now).endsWith(tr_key("users.locked")));
    EXPECT_TRUE(sub(2, now + 1).endsWith(QString::fromUtf8(" · ") + tr_key("users.locked")));
}

class AdminTest : public PageTest {
protected:
    // Signs in before the page is made, so the page's first fetch already runs as the
    // administrator. ASSERT_TRUE needs a function that returns void, so this helper has to stay
    // one.
    void admin_page(TestServer& server, const char* page) {
        open_state(nullptr, org_json(server));
        ASSERT_TRUE(sign_in("ann", "secret-pw"));
        show(QString::fromLatin1(page) + " { anchors.fill: parent }", 800, 700);
    }
    // An item that was never made and one that is hidden both count as not shown. It looks once
    // and does not wait, so a change that needs an answer from the server has to be polled around
    // it.
    bool shown(const char* name) {
        QQuickItem* i = find(name);
        return i && i->isVisible();
    }
};

TEST_F(AdminTest, ComputersAreLinkedAndUnlinkedThroughChipsRenamedAndDeleted) {
    TestServer org({"--user", "ann:secret-pw:admin", "--user", "bob:bob-password", "--computer", "111222333:Desk",
                    "--log-requests"});
    admin_page(org, "AllComputersPage");
    ASSERT_TRUE(wait_until([&] { return text_of("allTitle0") == "Desk"; }));
    EXPECT_TRUE(shown("allNobody0"));
    EXPECT_TRUE(text_of("allSubtitle0").endsWith(tr_key("linked.lastSeen", {{"when", tr_key("time.never")}})));

    // Link both users; then no link chip is left.
    for (int n = 1; n <= 2; ++n) {
        click("allLink0");
        // The candidate is number 0 in both rounds: a user who is linked drops out of the
        // candidates, so the other one moves up.
        click("allCandidate0_0");
        // Chips count from 0: round 1 waits for allAccount0_0, round 2 for allAccount0_1.
        const std::string chip = "allAccount0_" + std::to_string(n - 1);
        ASSERT_TRUE(wait_until([&] { return shown(chip.c_str()); })) << n;
        settle_for(300);
    }
    EXPECT_FALSE(shown("allLink0"));
    EXPECT_FALSE(shown("allNobody0"));
    shot("admin_linked");
    click("allAccount0_0");  // unlinks at once
    // With the first of two chips gone the other takes index 0, so it is allAccount0_1 that
    // vanishes, whichever user was unlinked. One user is free again, which brings the link chip
    // back.
    ASSERT_TRUE(wait_until([&] { return !shown("allAccount0_1"); }));
    EXPECT_TRUE(wait_until([&] { return shown("allLink0"); }));

    // Rename: blanks, 65 characters, then a trimmed name.
    click("allMore0");
    click("allRename0");
    ASSERT_TRUE(dialog());
    settle_for(300);
    struct Case {
        std::string typed;
        QString says;
    };
    // A refusal keeps the dialog open with its error, so the next round and the valid name after
    // it go into the same field.
    for (const auto& c : {Case{"   ", tr_key("all.enterName")}, Case{std::string(65, 'x'), tr_key("common.max64")}}) {
        fill("dialogField", c.typed);
        click("dialogOk");
        EXPECT_EQ(text_of("dialogError"), c.says);
    }
    fill("dialogField", "  Office  ");
    key("Return");
    ASSERT_TRUE(wait_until([&] { return text_of("allTitle0") == "Office"; }));
    const auto requests = requests_until(org, "/api/admin/computers/111222333/rename");
    const app::Json& body = requests.back()["body"];
    // The log may hold a body as text or as parsed JSON; both are brought to the same object
    // before the name is read.
    const app::Json sent = body.is_string() ? app::Json::parse(body.get<std::string>()) : body;
    EXPECT_EQ(sent["name"], "Office");

    settle_for(300);
    click("allMore0");
    click("allRemove0");
    DialogRequest* d = dialog();
    ASSERT_TRUE(d);
    // The title must carry the new name, which shows that the row's menu works on the renamed
    // computer and not on the old data.
    EXPECT_EQ(d->title(), tr_key("all.removeTitle", {{"name", "Office"}}));
    settle_for(300);
    click("dialogOk");
    // It was the only computer, so the note for an empty list takes its place.
    EXPECT_TRUE(wait_until([&] { return shown("allNone"); }));
}

// The computers page needs the users as well. When that fetch answers 500, the page must show
// neither a computer row nor the note for an empty list, as a failed load says nothing about what
// exists.
TEST_F(AdminTest, AFailedUsersFetchLeavesBothListsAsTheyWere) {
    TestServer org({"--user", "ann:secret-pw:admin", "--computer", "111222333:Desk", "--answer", "/api/admin/users=500"});
    admin_page(org, "AllComputersPage");
    // The message marks that the failure has arrived. Without this wait the two checks for absence
    // would also pass on a page that is still loading.
    EXPECT_TRUE(wait_until([&] { return !Common::instance().message().isEmpty(); }));
    settle_for(300);
    EXPECT_FALSE(find("allTitle0") && find("allTitle0")->isVisible());
    EXPECT_FALSE(shown("allNone"));
}

TEST_F(AdminTest, UsersTheirOwnRowAndAnOwnNewPassword) {
    TestServer org({"--user", "ann:secret-pw:admin", "--user", "bob:bob-password", "--log-requests"});
    admin_page(org, "UsersPage");
    // The signed-in administrator's own row is marked as such in its title, and the tests rely on
    // it being row 0.
    ASSERT_TRUE(wait_until([&] { return text_of("userTitle0") == tr_key("users.you", {{"name", "ann"}}); }));
    EXPECT_EQ(text_of("userTitle1"), "bob");
    EXPECT_TRUE(text_of("userSubtitle0").startsWith(tr_key("account.admin")));

    // Add a user: a blank name and a short password are refused.
    click("usersAdd");
    ASSERT_TRUE(item("addUserName"));
    settle_for(300);
    fill("addUserName", "   ");
    fill("addUserPassword", "short");
    click("addUserSubmit");
    // One submit reports both fields, each under its own name, so the second error does not wait
    // until the first is mended.
    EXPECT_EQ(text_of("addUserNameError"), tr_key("rule.userEmpty"));
    EXPECT_EQ(text_of("addUserPasswordError"), tr_key("rule.password"));
    // The blanks around the name are dropped: "  carl " comes back from the server's list as
    // "carl", in third place after ann and bob.
    fill("addUserName", "  carl ");
    fill("addUserPassword", "carl-password");
    key("Return");
    ASSERT_TRUE(wait_until([&] { return text_of("userTitle2") == "carl"; }));

    // The own row cannot be deleted; it can be made a plain user... last.
    click("userMore0");
    QQuickItem* del = item("userDelete0");
    ASSERT_TRUE(del);
    EXPECT_FALSE(del->isEnabled());
    // Closes the menu, so that the next click on the same button opens it again.
    key("Escape");
    settle_for(300);

    // A new password for oneself: the message, and signed out untold.
    click("userMore0");
    click("userPassword0");
    ASSERT_TRUE(dialog());
    settle_for(300);
    // Typed with no click before it, so the dialog's field must have the focus when it opens.
    type("fresh-password");
    key("Return");
    EXPECT_EQ(message(), tr_key("users.ownChanged"));
    EXPECT_TRUE(wait_until([&] { return !state->property("signedIn").toBool(); }));
    // A request sent after the sign-out serves as a marker: a logout call made before it would
    // stand earlier in the log. Only the arrival of an answer counts here, so marked may hold
    // either value.
    std::optional<bool> marked;
    auto api = *app::ServerApi::make(org.address(), org.pin, std::nullopt);
    api->machines([&](auto r) { marked = r.has_value(); });
    ASSERT_TRUE(wait_until([&] { return marked.has_value(); }));
    EXPECT_FALSE(asked(requests_until(org, "/api/machines"), "/api/logout"));
}

TEST_F(AdminTest, TheOwnRowCanBeMadeAPlainUser) {
    // A second administrator, so ann is not the only one when she gives up the role.
    TestServer org({"--user", "ann:secret-pw:admin", "--user", "zed:zed-password:admin"});
    admin_page(org, "UsersPage");
    ASSERT_TRUE(wait_until([&] { return text_of("userTitle0") == tr_key("users.you", {{"name", "ann"}}); }));
    QStringList said;
    // Collects each message as it comes, since the one from the reload may replace the first
    // before a poll sees it.
    auto watch = QObject::connect(&Common::instance(), &Common::messageChanged,
                                  [&] { said << Common::instance().message(); });
    click("userMore0");
    click("userAdmin0");
    // Done, then the reload that a plain user may no longer make says so.
    EXPECT_TRUE(wait_until([&] { return said.contains(tr_key("users.nowUser", {{"name", "ann"}})); }));
    // The connection has no receiver object to end it, and Common's instance outlives this test,
    // so without the disconnect a later message would write to a list that is gone.
    QObject::disconnect(watch);
}

}  // namespace
}  // namespace bv::screens::testing
