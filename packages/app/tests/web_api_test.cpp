/*
 * Runs the web client against a real test server process over HTTPS on localhost. Each call is
 * asynchronous; wait_for or a Qt event loop turns it into a result the test can check. The
 * notification test first signs in through ServerApi and hands that token to WebApi, then compares
 * the server's request log with what was sent. The last test joins Updates to the release feed,
 * with and without a published version.
 */
#include <bv/app/server/web_api.hpp>

#include "qt_wait.hpp"
#include "support/test_server_process.hpp"

#include <gtest/gtest.h>

namespace bv::app {
namespace {

using reg::testing::TestServer;
using testing::der_of;
using testing::wait_for;

// Passes the test server's own CA certificate; without these options the last request of the first
// test cannot connect.
WebOptions trusting(const TestServer& server) { return {std::vector{der_of(server.ca)}, {}}; }
std::string base_of(const TestServer& server) { return "https://localhost:" + std::to_string(server.port); }

// A token of the test server's account "ann".
std::string sign_in(const TestServer& server) {
    // The sign-in goes through ServerApi with the server's pin, not through the web client under
    // test, which just receives the token.
    auto api = *ServerApi::make(server.address(), server.pin, std::nullopt);
    auto s = wait_for<SignInAnswer>([&](auto done) { api->login_step("ann", "pw", done); });
    EXPECT_TRUE(s);
    return std::get<Session>(*s).token;
}

TEST(WebApi, StatusesAndBodiesThatAreNotJson) {
    // Sets a fixed answer per path: a 404 status, an HTML page and a blank body.
    TestServer server({"--answer", "/api/notifications=404", "--answer", "/x=html", "--answer", "/y=blank"});
    const auto base = base_of(server);
    auto missing = wait_for<std::optional<Json>>(
        [&](auto done) { web_get_json("GET", base + "/api/notifications", std::nullopt, std::nullopt, done, trusting(server)); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    // With no body to take a message from, the error text is made from the status.
    EXPECT_EQ(missing.error().message, "HTTP 404");
    EXPECT_FALSE(missing.error().body);
    auto html = wait_for<std::optional<Json>>(
        [&](auto done) { web_get_json("GET", base + "/x", std::nullopt, std::nullopt, done, trusting(server)); });
    ASSERT_FALSE(html);
    // The message names the host without its port.
    EXPECT_EQ(html.error().message, "localhost answered with something that is not JSON.");
    auto blank = wait_for<std::optional<Json>>(
        [&](auto done) { web_get_json("GET", base + "/y", std::nullopt, std::nullopt, done, trusting(server)); });
    // Two layers: the outer result says that the request succeeded, the inner optional that there
    // was no JSON in it. A blank body is thus no error, unlike HTML.
    ASSERT_TRUE(blank);
    EXPECT_FALSE(*blank);
    // The web site is trusted through the system's store only.
    auto untrusted = wait_for<std::optional<Json>>(
        [&](auto done) { web_get_json("GET", base + "/y", std::nullopt, std::nullopt, done); });
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message.starts_with("Cannot reach localhost (")) << untrusted.error().message;
}

TEST(WebApi, NotificationsReadMarksAndSettings) {
    TestServer server({"--web", "--user", "ann:pw", "--notice", "news:First", "--notice", "account:Second",
                       "--log-requests"});
    // Signing in is logged too, so its entry is taken off before WebApi is used. From here on each
    // request needs one next_line call, or later checks would read the entry of an earlier
    // request.
    const auto token = sign_in(server);
    (void)server.next_line("request");
    WebApi web(token, base_of(server), trusting(server));
    auto list = wait_for<std::vector<Notice>>([&](auto done) { web.notifications(done); });
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].title, "First");
    EXPECT_FALSE((*list)[0].read);
    EXPECT_EQ(Json::parse(server.next_line("request"))["authorization"], "Bearer " + token);
    // Id 1 belongs to the first notice, as the second listing shows by its read mark.
    ASSERT_TRUE(wait_for<void>([&](auto done) { web.mark_read({1}, done); }));
    EXPECT_EQ(Json::parse(server.next_line("request"))["body"], R"({"ids":[1]})");
    // Lists again to see the mark as the server holds it; this request's log entry is then dropped
    // to keep the log in step.
    list = wait_for<std::vector<Notice>>([&](auto done) { web.notifications(done); });
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)[0].read);
    (void)server.next_line("request");
    // The account setting comes first and news second: (false, true) is sent as news true, account
    // false. Swapping two bools would still compile.
    ASSERT_TRUE(wait_for<void>([&](auto done) { web.set_notification_settings(false, true, done); }));
    EXPECT_EQ(Json::parse(server.next_line("request"))["body"], R"({"news":true,"account":false})");
    // A token the server did not issue is refused with its HTTP status, so a caller can tell this
    // from a failed connection.
    WebApi stranger("nobody", base_of(server), trusting(server));
    auto refused = wait_for<std::vector<Notice>>([&](auto done) { stranger.notifications(done); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 401);
}

TEST(WebApi, UpdatesReadTheReleaseFeed) {
    TestServer server({"--web", "--release-version", "0.2.230+7", "--release-download", "linux=https://x/l",
                       "--release-download", "windows=https://x/w"});
    // Comes before the QEventLoop, which needs Qt's application object to exist.
    testing::qt_app();
    Updates updates(release_feed(base_of(server), trusting(server)));
    QEventLoop loop;
    // Listeners are also told when a check starts, while checking() is still true; the loop may
    // end only on the later call.
    updates.listen([&] {
        if (!updates.checking()) loop.quit();
    });
    updates.check();
    // Falls within the running check and is ignored, so one answer is enough to end the loop.
    updates.check();
    loop.exec();
    ASSERT_TRUE(updates.release()) << updates.error().value_or("");
    EXPECT_EQ(updates.release()->download(), "https://x/l");
    EXPECT_TRUE(updates.newer("0.2.229"));
    // The feed offers "0.2.230+7"; what follows the plus sign does not make it newer than 0.2.230.
    EXPECT_FALSE(updates.newer("0.2.230"));

    // A server without a published release still answers successfully: release() is set, but its
    // version and download are empty.
    TestServer bare({"--web"});
    Updates none(release_feed(base_of(bare), trusting(bare)));
    none.listen([&] {
        if (!none.checking()) loop.quit();
    });
    none.check();
    loop.exec();
    ASSERT_TRUE(none.release());
    EXPECT_FALSE(none.release()->version);
    EXPECT_FALSE(none.release()->download());
}

}  // namespace
}  // namespace bv::app
