// The book shown, against the test registration server over TLS: the
// account's book, the local one without an account or without books at
// the server, and a failure that leaves the shown book.
#include <bv/app/state/book.hpp>

#include "qt_wait.hpp"
#include "support/test_server_process.hpp"

#include <gtest/gtest.h>

namespace bv::app {
namespace {

using reg::testing::TestServer;
using testing::wait_for;

const LinkService link{"link.test", 443};

class BookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::qt_app();
        texts().load("en", asset_folder(std::filesystem::path(BV_SOURCE_DIR) / "packages/app"));
    }
    // Signed in as ann on `server`, which is pinned.
    std::shared_ptr<ServerApi> sign_in(TestServer& server) {
        auto api = ServerApi::make(server.address(), server.pin, std::nullopt);
        EXPECT_TRUE(api);
        state.use_server(server.address(), server.pin);
        auto answer = wait_for<SignInAnswer>([&](auto done) { (*api)->login_step("ann", "pw", done); });
        EXPECT_TRUE(answer) << answer.error().display();
        const auto session = std::get<Session>(*answer);
        EXPECT_TRUE((*api)->set_token(session.token));
        state.signed_in_as(session);
        return *api;
    }
    ApiResult<void> load(std::shared_ptr<ServerApi> api) {
        return wait_for<void>([&](auto done) { load_book(api, state, alive, done); });
    }
    int saves = 0;
    SettingsState state{link, [this](const Settings&) { ++saves; }};
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

TEST_F(BookTest, WithoutAnAccountTheLocalBookIsShownAndChanged) {
    state.update([](Settings& s) { s.local_book = {{"111111111", "Old", 5}}; });
    auto api = *ServerApi::make("org.test", "00", std::nullopt);  // never asked
    ASSERT_TRUE(load(api));
    EXPECT_TRUE(state.book_is_local());
    ASSERT_TRUE(wait_for<void>([&](auto done) { book_add(api, state, alive, "123 456 789", "Office", done); }));
    EXPECT_EQ(state.book().back().partner_id, "123456789");
    EXPECT_EQ(state.settings().local_book, state.book());
}

TEST_F(BookTest, TheAccountsBookIsShownAndChangedAtTheServer) {
    TestServer server({"--user", "ann:pw"});
    auto api = sign_in(server);
    state.update([](Settings& s) { s.local_book = {{"111111111", "Old", 5}}; });
    ASSERT_TRUE(load(api));
    EXPECT_FALSE(state.book_is_local());
    EXPECT_TRUE(state.book().empty());
    ASSERT_TRUE(wait_for<void>([&](auto done) { book_add(api, state, alive, "123 456 789", "Office", done); }));
    ASSERT_EQ(state.book().size(), 1u);
    EXPECT_EQ(state.book()[0].partner_id, "123456789");
    EXPECT_EQ(state.settings().local_book.size(), 1u);  // untouched
    ASSERT_TRUE(wait_for<void>([&](auto done) { book_remove(api, state, alive, "123456789", done); }));
    EXPECT_TRUE(state.book().empty());
}

TEST_F(BookTest, AServerWithoutBooksShowsTheLocalOne) {
    TestServer server({"--user", "ann:pw", "--book-missing"});
    auto api = sign_in(server);
    state.update([](Settings& s) { s.local_book = {{"111111111", "Old", 5}}; });
    ASSERT_TRUE(load(api));
    EXPECT_TRUE(state.book_is_local());
    EXPECT_EQ(state.book(), (std::vector<BookEntry>{{"111111111", "Old", 5}}));
}

TEST_F(BookTest, AnotherFailureLeavesTheShownBookAndIsReported) {
    TestServer server({"--user", "ann:pw", "--answer", "/api/book=html:500"});
    auto api = sign_in(server);
    state.show_server_book({{"222222222", "Shown", 1}});
    int notified = 0;
    state.listen([&] { ++notified; });
    const auto loaded = load(api);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().status, 500);
    EXPECT_EQ(state.book(), (std::vector<BookEntry>{{"222222222", "Shown", 1}}));
    EXPECT_FALSE(state.book_is_local());
    EXPECT_EQ(notified, 0);
}

TEST_F(BookTest, AReplyAfterItsOwnerIsGoneTouchesNothing) {
    TestServer server({"--user", "ann:pw"});
    auto api = sign_in(server);
    int notified = 0;
    state.listen([&] { ++notified; });
    bool called = false;
    load_book(api, state, alive, [&](ApiResult<void>) { called = true; });
    *alive = false;  // the owner went away with the call under way
    // A second load with a live owner: once it is back, the first reply has
    // come or comes to nothing either way.
    auto live = std::make_shared<bool>(true);
    ASSERT_TRUE(wait_for<void>([&](auto done) { load_book(api, state, live, done); }));
    EXPECT_FALSE(called);
    EXPECT_EQ(notified, 1);  // the second load's book only
}

}  // namespace
}  // namespace bv::app
