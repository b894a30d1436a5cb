// The page helpers: the rules and texts as tables, the message and the
// dialogs in a real window with real clicks and keys, the 401 rule against
// the test registration server, and the desktop opener through a
// recording xdg-open first on PATH.

#include "pages_harness.hpp"

#include <QDateTime>
#include <QJSEngine>

#include <sys/stat.h>

namespace bv::screens::testing {
namespace {

// Exercises the `Common` helpers from two sides. The rules and text functions are called directly
// and compared with tables, while messages, dialogs and request outcomes go through
// `Common::instance()` and are read back from a shown window or the message. Window tests call
// `open_state` and then `show` before they look up items by object name. Answers come through
// callbacks into a `std::optional`, so a test waits until it is filled before reading it.
ProcessSetup setup;

class CommonTest : public PageTest {};

TEST_F(CommonTest, RulesAndTimes) {
    open_state(nullptr);
    struct Case {
        QString text;
        const char* password;  // key or null
        const char* user;
    };
    // Both rules get each text, and a null key means that rule accepts it. Eight letters pass as a
    // password and seven do not. Two blanks are an empty user name, not one with bad characters,
    // and 65 letters are too long for a user name but fine as a password.
    const Case cases[] = {
        {"abcdefgh", nullptr, nullptr},
        {"abcdefg", "rule.password", nullptr},
        {QString::fromUtf8("😀😀😀😀😀😀😀😀"), nullptr, "rule.userChars"},
        {"  ", "rule.password", "rule.userEmpty"},
        {QString::fromUtf8("jörg.m@ex-ample"), nullptr, nullptr},
        {"two words", nullptr, "rule.userChars"},
        {QString(65, 'a'), nullptr, "common.max64"},
    };
    for (const auto& c : cases) {
        const QVariant p = Common::passwordRule(c.text), u = Common::userNameRule(c.text);
        EXPECT_EQ(p.isNull(), c.password == nullptr) << c.text.toStdString();
        if (c.password) { EXPECT_EQ(p.toString(), tr_key(c.password)); }
        EXPECT_EQ(u.isNull(), c.user == nullptr) << c.text.toStdString();
        if (c.user) { EXPECT_EQ(u.toString(), tr_key(c.user)); }
    }
    // Units are cut down to whole ones: 61 minutes is 1 hour and 25 hours is 1 day. Zero means
    // never seen rather than a date in 1970, and a time slightly in the future still reads as now.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(Common::lastSeen(0), tr_key("time.never"));
    EXPECT_EQ(Common::lastSeen(now - 59), tr_key("time.now"));
    EXPECT_EQ(Common::lastSeen(now + 30), tr_key("time.now"));
    EXPECT_EQ(Common::lastSeen(now - 61 * 60), tr_key("time.hours", {{"n", "1"}}));
    EXPECT_EQ(Common::lastSeen(now - 25 * 3600), tr_key("time.days", {{"n", "1"}}));
    // Eighteen characters split into 8, 8 and 2: the short rest stays at the end with no blank
    // after it.
    EXPECT_EQ(Common::grouped("0123456789abcdef01"), "01234567 89abcdef 01");
    EXPECT_EQ(Common::grouped(""), "");
}

TEST_F(CommonTest, MessageAtTheBottomReplacedAndGoneAfterItsTime) {
    open_state(nullptr);
    show("Item {}");
    // Two messages back to back: the second takes the place of the first at once instead of
    // queuing behind it.
    Common::instance().show("first message");
    Common::instance().show("second message");
    EXPECT_EQ(text_of("snackText"), "second message");
    QQuickItem* bar = item("snackBar");
    ASSERT_TRUE(bar);
    settle_for(300);
    const QImage img = shot("common_snack");
    // At the bottom of the window, in the inverse surface colour.
    EXPECT_GT(bar->mapToScene({0, 0}).y(), window->height() - 100);
    // Comparing with the bar's own colour property keeps the check independent of the theme, and
    // the high count asks for a filled surface, not a few matching edge pixels.
    EXPECT_GT(pixels_near(img, bar, bar->property("color").value<QColor>()), 2000);
    EXPECT_TRUE(wait_until([&] { return !bar->isVisible(); }));
}

TEST_F(CommonTest, CopyPutsTheTextOnTheClipboardAndSaysSo) {
    open_state(nullptr);
    show("Item {}");
    Common::instance().copy("123 456 789", "ID");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "123 456 789");
    EXPECT_EQ(message(), tr_key("common.copied", {{"what", "ID"}}));
}

TEST_F(CommonTest, ConfirmAnswersOnlyTheActionButtonWithTrue) {
    open_state(nullptr);
    show("Item {}");
    struct Case {
        const char* how;
        bool expected;
    };
    for (const Case c : {Case{"ok", true}, Case{"cancel", false}, Case{"escape", false}, Case{"outside", false}}) {
        // Three of the four cases expect false, so a plain bool starting at false would pass even
        // if no answer came. The empty optional tells "not answered" from "answered no".
        std::optional<bool> answer;
        Common::instance().confirm("Remove?", "It goes for good.", "Remove", [&](bool yes) { answer = yes; });
        QQuickItem* ok = item("dialogOk");
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->property("text").toString(), "Remove");
        EXPECT_EQ(text_of("dialogText"), "It goes for good.");
        settle_for(300);  // the opening transition
        if (std::string(c.how) == "ok") {
            shot("common_confirm");
            click(ok);
        } else if (std::string(c.how) == "cancel") {
            click("dialogCancel");
        } else if (std::string(c.how) == "escape") {
            key("Escape");
        } else {
            // xdotool moves to screen coordinates, so the window's position is added. Ten pixels
            // in from its corner lies beside the dialog.
            xdo("mousemove --sync " + std::to_string(window->x() + 10) + " " + std::to_string(window->y() + 10) +
                " click 1");
        }
        ASSERT_TRUE(wait_until([&] { return answer.has_value(); })) << c.how;
        EXPECT_EQ(*answer, c.expected) << c.how;
        // The item is looked up anew each time because a closing dialog may either hide it or
        // remove it. Waiting here also keeps the next round from finding this round's button.
        EXPECT_TRUE(wait_until([&] { return !find("dialogOk") || !find("dialogOk")->isVisible(); }));
    }
}

TEST_F(CommonTest, AskTextKeepsItsDialogWhileTheRuleRefusesAndGivesTheTextAsTyped) {
    open_state(nullptr);
    show("Item {}");
    // The outer optional says whether the callback ran; the inner one is the text, empty when the
    // dialog was cancelled.
    std::optional<std::optional<QString>> answer;
    // The rule returns the text of its refusal, or nothing to accept. It trims only to judge, so
    // the blanks around the typed name must survive into the answer.
    Common::instance().ask_text(
        "Rename", "Name",
        [](const QString& t) -> std::optional<QString> {
            if (t.trimmed().isEmpty()) return QString("Enter a name");
            return std::nullopt;
        },
        "", false, [&](std::optional<QString> t) { answer = t; });
    ASSERT_TRUE(item("dialogField"));
    settle_for(300);
    click("dialogOk");
    // Right after the click the answer would be missing in any case; the pause gives a wrongly
    // accepted one time to arrive.
    settle_for(200);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(text_of("dialogError"), "Enter a name");
    // The field has the focus: typing goes into it, Enter submits.
    type(" Desk 2 ");
    key("Return");
    ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->value_or("none"), " Desk 2 ");

    // A secret field hides its characters; Cancel gives none.
    answer.reset();
    Common::instance().ask_text("Password", "New password", {}, "initial", true,
                                [&](std::optional<QString> t) { answer = t; });
    QQuickItem* field = item("dialogField");
    ASSERT_TRUE(wait_until([&] { return field->property("text").toString() == "initial"; }));
    EXPECT_EQ(field->property("echoMode").toInt(), 2);  // TextInput.Password
    settle_for(300);
    click("dialogCancel");
    ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->has_value());
}

TEST_F(CommonTest, RunOfA401ShowsItsMessageAndSignsOutWithoutTellingTheServer) {
    TestServer server({"--user", "ann:secret-pw", "--log-requests"});
    open_state(nullptr, org_json(server));
    ASSERT_TRUE(sign_in("ann", "secret-pw"));
    ASSERT_TRUE(state->property("signedIn").toBool());
    show("Item {}");

    // The test finishes this request by hand, so the 401 comes from here and the server's log
    // holds only what the application sends by itself.
    auto* pending = new app::Pending(&*state);
    std::optional<bool> ok;
    // Both connections are made before `finish` is called, so the outcome cannot be missed.
    auto* run = Common::instance().run(pending, QString("done"));
    QObject::connect(run, SIGNAL(finished(bool)), run, SLOT(deleteLater()));
    QObject::connect(qobject_cast<RunRequest*>(run), &RunRequest::finished, [&](bool v) { ok = v; });
    pending->finish(app::ApiError{app::ApiError::Kind::api, 401, "Sign in again.", std::nullopt});
    ASSERT_TRUE(wait_until([&] { return ok.has_value(); }));
    EXPECT_FALSE(*ok);
    EXPECT_EQ(message(), "Sign in again.");
    EXPECT_TRUE(wait_until([&] { return !state->property("signedIn").toBool(); }));

    // What the server saw after the sign-in: no logout before this probe.
    std::optional<bool> probed;
    // The probe is a separate client without a token, so it does not depend on the session that
    // has just ended.
    auto api = *app::ServerApi::make(server.address(), server.pin, std::nullopt);
    api->info([&](auto r) { probed = r.has_value(); });
    ASSERT_TRUE(wait_until([&] { return probed.has_value(); }));
    // A request that was not sent cannot be waited for. The probe marks a point in the log, and a
    // logout sent earlier would stand before it.
    EXPECT_FALSE(asked(requests_until(server, "/api/info"), "/api/logout"));

    // A success shows its text.
    ok.reset();
    auto* good = new app::Pending(&*state);
    QObject::connect(qobject_cast<RunRequest*>(Common::instance().run(good, QString("Saved"))),
                     &RunRequest::finished, [&](bool v) { ok = v; });
    // Cleared first, so that the text read below cannot be left over from the 401.
    clear_message();
    good->finish(std::nullopt);
    ASSERT_TRUE(wait_until([&] { return ok.has_value(); }));
    EXPECT_TRUE(*ok);
    EXPECT_EQ(message(), "Saved");
}

TEST_F(CommonTest, OpenExternalRunsTheOpenerWithTheTargetAsItsOneArgument) {
    const fs::path bin = folder / "bin", log = folder / "opened";
    fs::create_directories(bin);
    // Each argument gets a bracketed line of its own, so a target split in two would show up as
    // two lines.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << log.string()
                                    << "'; done\n";
    chmod((bin / "xdg-open").c_str(), 0755);
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // The blank, the semicolon and the `$(...)` would split the target or run a command if a shell
    // ever read it.
    EXPECT_TRUE(Common::openExternal("https://example.org/a b;$(touch x)"));
    EXPECT_TRUE(wait_until([&] { return fs::exists(log) && read_all(log).ends_with("\n"); }));
    EXPECT_EQ(read_all(log), "[https://example.org/a b;$(touch x)]\n");
    // No opener at all: false, and the caller copies instead.
    setenv("PATH", bin.c_str(), 1);
    fs::remove(bin / "xdg-open");
    EXPECT_FALSE(Common::openExternal("https://example.org"));
    // The environment belongs to the whole process, so later tests need the old PATH back.
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace bv::screens::testing
