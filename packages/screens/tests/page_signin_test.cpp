// The sign-in form in a real window over the real state, against the test
// registration server as the link service (e-mail accounts, two-step
// codes, resets) or as an organisation server; typing and clicks through
// xdotool.

#include "pages_harness.hpp"

#include "sign_in_form_state.hpp"

#include <set>
#include <sstream>

namespace bv::screens::testing {
namespace {

// Takes the sign-in form through its modes (sign in, create, forgot, reset and code) and checks
// what it refuses itself and what it leaves to the server. The tests type into the page, but read
// mode, message and countdown from the form object behind it, which form() gets from the page.
// Codes come from the test server's output through code_of, so a code has to be requested before
// it can be read. to_code_step is the common way to the two-step tests and needs a server with
// two-step codes and bob's account.
ProcessSetup setup;

// The object name is set here because form() looks the page up by it.
const QString page_qml = QStringLiteral("SignInForm { objectName: \"signInPage\"; anchors.fill: parent }");

TEST(SignInRules, EmailPatternAndTriesLeft) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Blanks around the address are ignored, blanks inside are not. There must be exactly one @
    // with something before it, and a dot with text after it in the part behind.
    for (const auto& c : {Case{"a@b.c", true}, Case{" bob@example.org ", true}, Case{"a@b", false},
                          Case{"a@@b.c", false}, Case{"a b@c.d", false}, Case{"@b.c", false}, Case{"a@b.", false}})
        EXPECT_EQ(is_email(c.text), c.ok) << c.text;
    app::ApiError e;
    // A count is given only for a whole number in an object. A missing body, the text "2" and an
    // array all give nothing, and none of them may throw.
    EXPECT_EQ(tries_left(e), std::nullopt);
    e.body = app::Json{{"tries_left", 2}};
    EXPECT_EQ(tries_left(e), 2);
    e.body = app::Json{{"tries_left", "2"}};
    EXPECT_EQ(tries_left(e), std::nullopt);
    e.body = app::Json::array({1});
    EXPECT_EQ(tries_left(e), std::nullopt);
}

class SignInTest : public PageTest {
protected:
    SignInFormState* form() {
        QQuickItem* p = item("signInPage");
        // The cast gives null if the property holds some other type, and null also comes back when
        // the page is not found.
        return p ? qobject_cast<SignInFormState*>(p->property("form").value<QObject*>()) : nullptr;
    }
    QString mode() { return form()->mode(); }
    // The mode changes only after the server has answered, hence the polling with a limit of its
    // own.
    bool in(const char* m) { return wait_until([&] { return mode() == m; }, std::chrono::seconds(20)); }
    bool says(const QString& text) {
        return wait_until([&] { return form()->message() == text; }, std::chrono::seconds(20));
    }
    // The code the server printed for its latest challenge.
    static std::string code_of(TestServer& server) {
        // The line holds the challenge and then the code, parted by a blank: from "abc 123456" the
        // result is "123456".
        std::istringstream words(server.next_line("code"));
        std::string challenge, code;
        words >> challenge >> code;
        return code;
    }
    void to_code_step(TestServer& link) {
        // The password is right, so the server answers with a challenge instead of a session, and
        // the form moves to the code.
        show(page_qml);
        fill("signinUser", "bob@example.org");
        fill("signinPassword", "pw");
        click("signinSubmit");
        ASSERT_TRUE(in("code"));
        (void)link;
    }
};

TEST_F(SignInTest, TwoStepSignInWithThePrintedCodeAfterRefusalsAndAWrongOne) {
    TestServer link({"--link-mode", "--two-step", "--user", "bob@example.org:pw", "--log-requests"});
    open_state(&link, R"({"check_updates": false})");
    to_code_step(link);
    const std::string code = code_of(link);
    EXPECT_EQ(form()->sent_to(), "bob@example.org");
    // Read soon after the step opens, before the first second is over, so the full 60 still
    // stands.
    EXPECT_EQ(form()->countdown(), 60);
    EXPECT_FALSE(item("signinResend")->isEnabled());
    shot("signin_code");

    // Letters and a seventh digit do not go in; five digits are refused
    // with no request.
    click("signinCode");
    type("12a3456789");
    // The letter is dropped and the rest cut after six digits: "12a3456789" leaves "123456".
    EXPECT_EQ(text_of("signinCode"), "123456");
    fill("signinCode", "12345");
    click("signinSubmit");
    EXPECT_TRUE(says(tr_key("twostep.sixDigits")));

    // Picks a code that is surely wrong: "000000", unless that is the real one.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    fill("signinCode", wrong);
    key("Return");
    // The first wrong code leaves 2 tries. The form stays at this step and empties the field for
    // the next attempt.
    EXPECT_TRUE(says(tr_key("twostep.wrongLeft", {{"n", "2"}})));
    EXPECT_EQ(mode(), "code");
    EXPECT_EQ(text_of("signinCode"), "");
    const auto requests = requests_until(link, "/api/login/verify");
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const app::Json& r) { return r["path"] == "/api/login/verify"; }),
              1);  // the five digits sent nothing

    // The code printed at the start still works: a wrong try does not use up the challenge.
    fill("signinCode", code);
    click("signinSubmit");
    EXPECT_TRUE(wait_until([&] { return state->property("signedIn").toBool(); }));
}

TEST_F(SignInTest, NoTriesLeftGoesBackToTheRequestingMode) {
    // With a single try allowed, the first wrong code is also the last.
    TestServer link({"--link-mode", "--two-step", "--user", "bob@example.org:pw", "--code-tries", "1"});
    open_state(&link, R"({"check_updates": false})");
    to_code_step(link);
    const std::string code = code_of(link);
    fill("signinCode", code == "000000" ? "111111" : "000000");
    click("signinSubmit");
    EXPECT_TRUE(says(tr_key("twostep.noTries")));
    // The challenge is spent, so staying at the code would lead nowhere. The form returns to where
    // a new one can be requested, and the countdown stops with it.
    EXPECT_EQ(mode(), "signIn");
    EXPECT_EQ(form()->countdown(), 0);
}

TEST_F(SignInTest, AnExpiredCodeGoesBackToTheRequestingMode) {
    // The code lives for one millisecond, so it has run out before it can be typed, and even the
    // right one is refused.
    TestServer link({"--link-mode", "--two-step", "--user", "bob@example.org:pw", "--code-lifetime-ms", "1"});
    open_state(&link, R"({"check_updates": false})");
    to_code_step(link);
    fill("signinCode", code_of(link));
    click("signinSubmit");
    EXPECT_TRUE(says(tr_key("twostep.expired")));
    EXPECT_EQ(mode(), "signIn");
}

TEST_F(SignInTest, ResendStaysDisabledForSixtyTicks) {
    TestServer link({"--link-mode", "--two-step", "--user", "bob@example.org:pw"});
    open_state(&link, R"({"check_updates": false})");
    to_code_step(link);
    // At 15 ms a tick, the 60 ticks take about a second instead of a minute.
    form()->set_tick_ms(15);
    QQuickItem* resend = item("signinResend");
    // Sorted, so the first element is the lowest count seen and the last the highest; they have to
    // be 1 and 60.
    std::set<int> seen;
    bool enabled_early = false;
    // The condition also takes the samples: each poll notes the count and whether the button is
    // enabled, until the count is 0. It sees only the values that stand at a poll, so the ends of
    // the range are checked and not all 60.
    ASSERT_TRUE(wait_until([&] {
        const int n = form()->countdown();
        if (n > 0) {
            seen.insert(n);
            if (resend->isEnabled()) enabled_early = true;
            EXPECT_EQ(resend->property("text").toString(), tr_key("twostep.resendIn", {{"n", QString::number(n)}}));
        }
        return n == 0;
    }));
    EXPECT_FALSE(enabled_early);
    EXPECT_EQ(*seen.rbegin(), 60);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_TRUE(wait_until([&] { return resend->isEnabled(); }));
    EXPECT_EQ(resend->property("text").toString(), tr_key("twostep.resend"));

    // A new code, and the countdown again; back cancels it.
    form()->set_tick_ms(1000);
    click(resend);
    EXPECT_TRUE(says(tr_key("twostep.resent")));
    EXPECT_EQ(form()->countdown(), 60);
    click("signinBack");
    EXPECT_EQ(mode(), "signIn");
    // Leaving the step must end the countdown, or it would run on behind the sign-in mode.
    EXPECT_EQ(form()->countdown(), 0);
}

TEST_F(SignInTest, AResetEmptiesThePasswordKeepsTheAddressAndSaysSo) {
    TestServer link({"--link-mode", "--user", "bob@example.org:old-password"});
    open_state(&link, R"({"check_updates": false})");
    show(page_qml);
    // Typed before the reset starts, so there is an old password that must not be left in the
    // field at the end.
    fill("signinPassword", "typed");
    click("signinForgot");
    ASSERT_TRUE(in("forgot"));
    fill("signinUser", "bob@example.org");
    key("Return");
    ASSERT_TRUE(in("reset"));
    EXPECT_TRUE(says(tr_key("forgot.sent")));
    // A reset code is printed in the same way as a two-step code, so the same helper reads it.
    fill("signinCode", code_of(link));
    fill("signinPassword", "new-password");
    fill("signinAgain", "new-password");
    click("signinSubmit");
    ASSERT_TRUE(in("signIn"));
    EXPECT_TRUE(says(tr_key("forgot.changed")));
    EXPECT_EQ(text_of("signinPassword"), "");
    // The address stays, so only the new password has to be typed to sign in.
    EXPECT_EQ(text_of("signinUser"), "bob@example.org");
    settle_for(100);
    const QImage img = shot("signin_changed");
    // Shown in the neutral box, not the error one.
    EXPECT_FALSE(form()->message_error());
    QQuickItem* box = item("signinMessage")->parentItem();
    // Counts pixels close to the box's own colour: more than 2000 show that the box is really
    // painted and not just set to visible.
    EXPECT_GT(pixels_near(img, box, box->property("color").value<QColor>(), 10), 2000);
    // The new password signs in.
    fill("signinPassword", "new-password");
    click("signinSubmit");
    EXPECT_TRUE(wait_until([&] { return state->property("signedIn").toBool(); }));
}

TEST_F(SignInTest, CreateChecksTheAddressThePasswordAndTheRepeat) {
    TestServer link({"--link-mode"});
    open_state(&link, R"({"check_updates": false})");
    show(page_qml);
    click("signinModeCreate");
    ASSERT_TRUE(in("create"));
    struct Case {
        const char* user;
        const char* password;
        const char* again;
        QString says;
    };
    // Each case breaks one rule and keeps those before it, so the message names the rule that was
    // meant. The last repeat differs only in the case of its final letter.
    const Case cases[] = {
        {"ann@example", "long-enough", "long-enough", tr_key("signin.badEmail")},
        {"ann@example.org", "short", "short", tr_key("rule.password")},
        {"ann@example.org", "long-enough", "long-enougH", tr_key("signin.differ")},
    };
    for (const auto& c : cases) {
        fill("signinUser", c.user);
        fill("signinPassword", c.password);
        fill("signinAgain", c.again);
        click("signinSubmit");
        EXPECT_TRUE(says(c.says)) << c.user << " " << c.password;
    }
    // Only the repeat is typed again: a refusal must leave the address and the password in their
    // fields.
    fill("signinAgain", "long-enough");
    click("signinSubmit");
    EXPECT_TRUE(wait_until([&] { return state->property("signedIn").toBool(); }));
}

TEST_F(SignInTest, TheOrganisationVariantChecksUserNamesOnCreate) {
    TestServer org;
    open_state(nullptr, org_json(org));
    show(page_qml);
    EXPECT_EQ(text_of("signinTitle"), tr_key("signin.titleOrg", {{"server", QString::fromStdString(org.address())}}));
    EXPECT_FALSE(find("signinModeCreate")->isVisible());
    EXPECT_FALSE(find("signinForgot")->isVisible());
    // No create on screen: the form's logic, as the page would drive it.
    SignInFormState* f = form();
    f->go("create");
    f->setProperty("user", "two words");
    f->setProperty("password", "long-enough");
    f->setProperty("again", "long-enough");
    f->submit();
    // Read right after submit without waiting, because the form refuses the name itself and no
    // answer is needed.
    EXPECT_EQ(f->message(), tr_key("rule.userChars"));
    // Blanks alone count as an empty name and not as one with characters that are not allowed.
    f->setProperty("user", "  ");
    f->submit();
    EXPECT_EQ(f->message(), tr_key("rule.userEmpty"));
    // An empty password on sign-in.
    f->go("signIn");
    f->setProperty("user", "ann");
    f->setProperty("password", "");
    f->submit();
    // On sign-in an empty password only asks to fill in the form; the length rule belongs to new
    // passwords.
    EXPECT_EQ(f->message(), tr_key("signin.fillIn"));
}

}  // namespace
}  // namespace bv::screens::testing
