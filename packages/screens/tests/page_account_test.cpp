// The account page in a real window over the real state: the account
// card, the computer book (the server's and the local one) and the linked
// computers, against the test registration server on loopback.

#include "pages_harness.hpp"

#include "computer_book_state.hpp"
#include "linked_computers_state.hpp"

#include <bv/app/server/address.hpp>

#include <sys/stat.h>

namespace bv::screens::testing {
namespace {

// Works the account page by clicking and typing into its named items, then checks what reaches the
// state, the server's log, the settings file and the clipboard. Two table tests first pin the id,
// name and command rules without a window. The page tests sign in before they show the page. One
// shared routine takes a book from empty through add, rename and remove, so the server's book and
// the local one must behave alike.
ProcessSetup setup;

const QString page_qml = QStringLiteral("AccountPage { anchors.fill: parent }");

TEST(BookRules, IdsAndNames) {
    struct Case {
        QString text;
        bool ok;
    };
    // The rule returns the key of its refusal, so no value means accepted. Blanks do not count:
    // "123 456 789" is nine digits. Six digits pass, while five and thirteen are refused.
    for (const auto& c : {Case{"123 456 789", true}, Case{"123456", true}, Case{"12345", false},
                          Case{"1234567890123", false}, Case{"123 abc 789", false}, Case{"", false}})
        EXPECT_EQ(!book_id_rule(c.text), c.ok) << c.text.toStdString();
    // The limit counts characters, not bytes: 64 of these letters take 128 bytes in UTF-8 and
    // still pass.
    EXPECT_FALSE(book_name_rule(QString(64, u'é')));
    // 68 characters as typed but 64 once trimmed, so the blanks around a name do not count towards
    // the limit.
    EXPECT_FALSE(book_name_rule("  " + QString(64, 'a') + "  "));
    EXPECT_EQ(book_name_rule(QString(65, 'a')), "common.max64");
    EXPECT_FALSE(book_name_rule(""));
}

TEST(LinkedRules, CommandAndShownId) {
    EXPECT_EQ(tool_command(12345678, "10.0.0.1:8443"), "quellport 12345678 --server 10.0.0.1:8443 --video --control");
    // Digits are grouped in threes from the right, and the eight-digit id gets a leading blank so
    // that it is as wide as one with nine digits.
    EXPECT_EQ(app::show_partner_id(12345678), " 12 345 678");
    EXPECT_EQ(app::show_partner_id(123456789), "123 456 789");
}

class AccountTest : public PageTest {
protected:
    void signed_in_page(const TestServer& server) {
        open_state(nullptr, org_json(server));
        ASSERT_TRUE(sign_in("ann", "secret-pw"));
        show(page_qml, 800, 800);
    }
    QVariantList book() { return state->property("book").toList(); }

    // Add with refusals, rename and remove, on whichever book is shown.
    void exercise_book() {
        // The routine needs an empty book at the start and leaves it empty, so callers can check
        // afterwards that nothing remains.
        ASSERT_TRUE(wait_until([&] { return item("bookEmpty") && item("bookEmpty")->isVisible(); }));
        click("bookAdd");
        ASSERT_TRUE(item("bookId"));
        settle_for(300);
        // A refusal leaves the dialog open, so the next round and the valid entry after it fill
        // the same fields.
        for (const char* bad : {"12345", "1234567890123"}) {
            fill("bookId", bad);
            click("bookSave");
            EXPECT_EQ(text_of("bookIdError"), tr_key("book.badId")) << bad;
        }
        fill("bookId", "123 456 789");
        fill("bookName", "Desk");
        click("bookSave");
        ASSERT_TRUE(wait_until([&] { return book().size() == 1; }));
        // Typed with blanks, kept as bare digits; the grouping comes back only for display.
        EXPECT_EQ(book()[0].toMap()["partner_id"].toString(), "123456789");
        EXPECT_TRUE(wait_until([&] { return text_of("bookTitle0") == "Desk"; }));
        // The two invisible characters isolate the id as left-to-right text, so its groups keep
        // their order inside a right-to-left language.
        EXPECT_EQ(text_of("bookSubtitle0"), QString::fromUtf8("\u2066123 456 789\u2069"));
        // The local book's changes stay in the settings file.
        if (state->property("bookIsLocal").toBool()) {
            EXPECT_TRUE(wait_until([&] { return read_all(folder / "app.json").find("123456789") != std::string::npos; }));
        }
        settle_for(400);  // the dialog's closing transition

        // Rename: the id is shown grouped and cannot change.
        click("bookMore0");
        click("bookRename0");
        ASSERT_TRUE(wait_until([&] { return text_of("bookId") == "123 456 789"; }));
        EXPECT_TRUE(item("bookId")->property("readOnly").toBool());
        // The blanks around the new name are dropped on saving. The book must still hold one entry
        // afterwards: a rename changes the entry and does not add a second.
        fill("bookName", "  Office  ");
        key("Return");
        ASSERT_TRUE(wait_until([&] { return text_of("bookTitle0") == "Office"; }));
        EXPECT_EQ(book().size(), 1);
        settle_for(400);

        click("bookMore0");
        click("bookRemove0");
        DialogRequest* d = dialog();
        ASSERT_TRUE(d);
        // The question names the entry by its new name, so the rename has reached the menu's
        // action too.
        EXPECT_EQ(d->text(), tr_key("book.removeText", {{"name", "Office"}}));
        settle_for(300);
        click("dialogOk");
        ASSERT_TRUE(wait_until([&] { return book().isEmpty(); }));
    }
    // A request the test sends to the server after the page's.
    template <typename Server>
    std::vector<app::Json> until_marker(Server& server) {
        std::optional<bool> marked;
        auto api = *app::ServerApi::make(server.address(), server.pin, std::nullopt);
        // Only the arrival of a reply matters, not whether it is a success: the client has no
        // token, and the request just has to stand in the log after the page's own.
        api->machines([&](auto r) { marked = r.has_value(); });
        EXPECT_TRUE(wait_until([&] { return marked.has_value(); }));
        return requests_until(server, "/api/machines");
    }
};

TEST_F(AccountTest, TheServersBookAddRenameRemove) {
    // The request log must be switched on here, because `until_marker` reads it.
    TestServer org({"--user", "ann:secret-pw", "--log-requests"});
    signed_in_page(org);
    EXPECT_EQ(text_of("accountName"), "ann");
    EXPECT_EQ(text_of("accountSubtitle"), tr_key("account.user") + QString::fromUtf8(" · ") +
                                              QString::fromStdString(org.address()));
    EXPECT_TRUE(wait_until([&] { return text_of("bookEmpty") == tr_key("book.empty"); }));
    EXPECT_FALSE(state->property("bookIsLocal").toBool());
    exercise_book();
    const auto requests = until_marker(org);
    EXPECT_TRUE(asked(requests, "/api/book"));
    shot("account_book");
}

TEST_F(AccountTest, TheLocalBookWhenTheServerHasNone) {
    TestServer org({"--user", "ann:secret-pw", "--book-missing"});
    signed_in_page(org);
    // The local book is in use only once the state has switched to it, so the routine must not
    // start before.
    ASSERT_TRUE(wait_until([&] { return state->property("bookIsLocal").toBool(); }));
    exercise_book();
    // The routine has already seen the id in this file, so its absence now shows that the removal
    // was saved as well.
    EXPECT_TRUE(wait_until([&] { return read_all(folder / "app.json").find("123456789") == std::string::npos; }));
}

TEST_F(AccountTest, ChangingThePasswordLeadsToTheSignInFormWithoutALogout) {
    TestServer org({"--user", "ann:secret-pw", "--log-requests"});
    signed_in_page(org);
    click("accountChangePassword");
    // Three dialogs follow one another: the current password, the new one and the new one again.
    // The pauses let each open before typing starts and let the next replace it after Return.
    for (const char* typed : {"secret-pw", "new-password", "new-password"}) {
        ASSERT_TRUE(dialog());
        settle_for(300);
        type(typed);
        key("Return");
        settle_for(200);
    }
    EXPECT_EQ(message(), tr_key("account.changed"));
    ASSERT_TRUE(wait_until([&] { return item("signInPage") != nullptr; }));
    EXPECT_FALSE(state->property("signedIn").toBool());
    EXPECT_FALSE(asked(until_marker(org), "/api/logout"));
    // Signing in with the new password proves that the server took the change, not just that the
    // page said so.
    EXPECT_TRUE(sign_in("ann", "new-password"));
}

TEST_F(AccountTest, TheProfileOpensTheWebSitesProfilePage) {
    TestServer link({"--link-mode", "--user", "ann@example.org:secret-pw"});
    RecordingOpener opener(folder);
    open_state(&link, R"({"check_updates": false})");
    ASSERT_TRUE(sign_in("ann@example.org", "secret-pw"));
    show(page_qml, 800, 800);
    EXPECT_EQ(text_of("accountSubtitle"), tr_key("account.link"));
    click("accountProfile");
    EXPECT_EQ(opener.opened(), "https://localhost:" + std::to_string(link.port) + "/profile\n");
}

TEST_F(AccountTest, LinkedComputersShowTheirIdsPresenceAndCopyTheCommand) {
    TestServer org({"--user", "ann:secret-pw:admin", "--computer", "12345678:Desk"});
    open_state(nullptr, org_json(org));
    ASSERT_TRUE(sign_in("ann", "secret-pw"));
    // The administrator links the computer to herself.
    auto admin = *app::ServerApi::make(org.address(), org.pin, state->api().token());
    std::optional<std::vector<app::User>> users;
    // A failed call gives an empty list, so the wait ends and the size check below reports it.
    admin->users([&](auto r) { users = r.value_or(std::vector<app::User>{}); });
    ASSERT_TRUE(wait_until([&] { return users.has_value(); }));
    ASSERT_EQ(users->size(), 1u);
    std::optional<bool> linked;
    // The link is made before the page is shown, so the page can find it when it first loads.
    admin->link(12345678, users->front().id, [&](auto r) { linked = r.has_value(); });
    ASSERT_TRUE(wait_until([&] { return linked.has_value(); }));
    ASSERT_TRUE(*linked);

    show(page_qml, 800, 800);
    ASSERT_TRUE(wait_until([&] { return text_of("linkedTitle0") == "Desk"; }));
    const QString sub = text_of("linkedSubtitle0");
    EXPECT_TRUE(sub.startsWith(QStringLiteral(" 12 345 678 · "))) << sub.toStdString();
    // The computer is only declared to the server and has not reported in, so its last time is
    // "never".
    EXPECT_TRUE(sub.endsWith(tr_key("linked.lastSeen", {{"when", tr_key("time.never")}}))) << sub.toStdString();
    shot("account_linked");

    click("linkedMore0");
    click("linkedCopyCommand0");
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QString::fromStdString("quellport 12345678 --server " + org.address() + " --video --control"));
    EXPECT_EQ(message(), tr_key("common.copied", {{"what", tr_key("linked.command")}}));
    click("linkedMore0");
    click("linkedCopyId0");
    // The copied id is the bare digits, without the padding and grouping of the subtitle, as in
    // the command above.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "12345678");
}

}  // namespace
}  // namespace bv::screens::testing
