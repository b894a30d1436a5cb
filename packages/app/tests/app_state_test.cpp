// The application's state object as the screens drive it: against the
// test registration server over TLS on loopback (as the link service with
// its web API and release feed, and as an organisation server), with the
// real core hosting an Xvfb through the hosting state. The process runs
// in a network namespace of its own, so nothing leaves it.

#include <bv/app/state/app_state.hpp>

#include "child_run.hpp"
#include "qt_wait.hpp"
#include "support/test_server_process.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

namespace bv::app {
namespace {

namespace fs = std::filesystem;
using reg::testing::TestServer;
using testing::der_of;
using testing::wait_for;
using testing::wait_until;

// Before any thread: the namespace, the core and the test mode's folders.
struct ProcessSetup {
    ProcessSetup() {
        // Started before the namespace: an X server started inside a
        // namespace of its own sees none of the others' listening sockets,
        // can take a display number that another server holds, and takes
        // over that server's socket file for every process on the machine.
        x.emplace();
        setenv("DISPLAY", x->display().c_str(), 1);
        if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
            why_not = "no network namespace of its own (needs root)";
        char t[] = "/tmp/bv_app_state_XXXXXX";
        folder = mkdtemp(t);
        setenv("TMPDIR", folder.c_str(), 1);
        setenv("BELVANTOR_TEST_MODE", "1", 1);
        setenv("BV_CORE_LIB", BV_CORE_PATH, 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~ProcessSetup() { fs::remove_all(folder); }
    std::optional<media::testing::XServer> x;  // the desktop the core's host captures
    std::string why_not;
    fs::path folder;
};
ProcessSetup setup;

void wait_plain(const std::function<void(std::function<void()>)>& start) {
    bool done = false;
    start([&] { done = true; });
    ASSERT_TRUE(wait_until([&] { return done; }));
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The requests the server logged, up to and including the first of `last`.
std::vector<Json> requests_until(TestServer& server, const std::string& last) {
    std::vector<Json> out;
    for (;;) {
        out.push_back(Json::parse(server.next_line("request")));
        if (out.back()["path"] == last) return out;
    }
}
bool asked(const std::vector<Json>& requests, const std::string& path) {
    return std::ranges::any_of(requests, [&](const Json& r) { return r["path"] == path; });
}

class AppStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::qt_app(); }
    void SetUp() override {
        if (!setup.why_not.empty()) GTEST_SKIP() << setup.why_not;
        folder = setup.folder / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder);
    }
    void TearDown() override {
        state.reset();
        fs::remove_all(folder);
    }

    // The link service (and the web site) is `link`, when given.
    AppSetup app_setup(const TestServer* link, bool with_core) const {
        AppSetup s;
        s.settings_file = folder / "app.json";
        s.core_dir = folder / "core";
        s.host_dir = folder / "core/host";
        s.key_places = {folder / "settings.key", false};
        s.assets = asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app");
        s.host_name = [] { return std::string("desk"); };
        if (link) {
            s.endpoints.link_host = "localhost";
            s.endpoints.link_port = link->port;
            s.endpoints.link_root_key = link->root;
            s.endpoints.link_anchors_der = std::vector{der_of(link->ca)};
            s.web_base = "https://localhost:" + std::to_string(link->port);
            s.web.anchors_der = std::vector{der_of(link->ca)};
        } else {
            // Never asked: no test here signs in to it or hosts with it.
            s.endpoints.link_host = "link.test";
            s.web_base = "https://web.test";
        }
        if (!with_core) s.core = [] { return std::shared_ptr<core::Core>(); };
        return s;
    }
    void open(const TestServer* link, bool with_core) {
        state.emplace(messenger, app_setup(link, with_core));
        wait_plain([&](auto done) { state->load(done); });
    }
    // The book that a sign-in reads without being waited for has come
    // (from servers without books, which show the local one).
    bool book_read() { return wait_until([&] { return state->settings_state().book_is_local(); }); }
    void write_file(const std::string& text) const { std::ofstream(folder / "app.json") << text; }

    fs::path folder;
    program::BinaryMessenger messenger;
    std::optional<AppState> state;
};

// On the desktop of the process's X server.
class HostingTest : public AppStateTest {
protected:
    bool running() { return wait_until([&] { return state->incoming().state() == "running" && state->incoming().view().id; }); }
};

TEST_F(HostingTest, TwoStepSignInOnTheLinkServiceThenARestart) {
    TestServer link({"--user", "bob@example.org:pw", "--two-step", "--link-mode", "--web", "--notice", "news:First",
                     "--notice", "account:Second", "--release-version", "0.2.230"});
    open(&link, true);
    EXPECT_TRUE(state->api().is_link());
    EXPECT_EQ(state->api().address(), "localhost:" + std::to_string(link.port));
    state->startup();
    ASSERT_TRUE(running()) << state->incoming().why().value_or("") << state->incoming().view().text.value_or("");
    EXPECT_TRUE(state->incoming().allow());

    auto step = wait_for<std::optional<TwoStep>>([&](auto done) { state->sign_in("bob@example.org", "pw", done); });
    ASSERT_TRUE(step) << step.error().display();
    ASSERT_TRUE(*step);
    EXPECT_FALSE(state->settings_state().signed_in());
    const auto line = link.next_line("code");
    ASSERT_TRUE(line.starts_with((*step)->challenge + " "));
    int notified = 0;
    QObject::connect(&*state, &AppState::changed, [&] { ++notified; });
    auto verified = wait_for<void>([&](auto done) {
        state->verify((*step)->challenge, line.substr((*step)->challenge.size() + 1), done);
    });
    ASSERT_TRUE(verified) << verified.error().display();
    EXPECT_GE(notified, 1);
    ASSERT_TRUE(state->api().token());
    const std::string token = *state->api().token();
    EXPECT_EQ(state->settings().server.token, token);
    EXPECT_EQ(state->settings().username, "b\u2022\u2022\u2022@example.org");
    EXPECT_TRUE(state->web());
    // Notices and the book come without being waited for.
    ASSERT_TRUE(wait_until([&] {
        return std::ranges::count_if(state->notices().items(), [](const Notice& n) { return !n.local; }) == 2;
    }));
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->load_book(done); }));
    EXPECT_FALSE(state->settings_state().book_is_local());
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->book_add("123 456 789", "Office", done); }));
    ASSERT_EQ(state->settings_state().book().size(), 1u);
    // The host was told the token: the server has this computer linked to the account.
    ServerEndpoints endpoints = app_setup(&link, true).endpoints;
    auto account = *ServerApi::make(state->api().address(), std::nullopt, token, endpoints);
    std::size_t linked = 0;
    EXPECT_TRUE(wait_until([&] {
        auto list = wait_for<std::vector<Computer>>([&](auto done) { account->machines(done); });
        linked = list ? list->size() : 0;
        return linked == 1;
    })) << linked;
    state->settings_state().update([](Settings& s) { s.allow_at_start = false; });
    state.reset();
    const auto saved = read_all(folder / "app.json");
    EXPECT_EQ(saved.find(token), std::string::npos);

    // The next run: signed in from the file; hosting not allowed at start;
    // the update notice once however often the check runs; notices and the
    // book loaded.
    open(&link, true);
    EXPECT_EQ(state->settings().server.token, token);
    EXPECT_EQ(state->settings().username, "b\u2022\u2022\u2022@example.org");
    state->startup();
    EXPECT_FALSE(state->incoming().allow());
    EXPECT_EQ(state->incoming().state(), "starting");
    for (int i = 0; i < 3; ++i) wait_plain([&](auto done) { state->check_for_update(done); });
    ASSERT_TRUE(wait_until([&] { return state->settings_state().book().size() == 1; }));
    EXPECT_EQ(state->settings_state().book()[0].partner_id, "123456789");
    ASSERT_TRUE(wait_until([&] { return state->notices().items().size() == 3; }));
    int updates = 0;
    for (const auto& n : state->notices().items()) {
        if (n.action != "update") continue;
        ++updates;
        EXPECT_EQ(n.title, texts().t("notice.update", {{"version", "0.2.230"}}));
    }
    EXPECT_EQ(updates, 1);
    ASSERT_TRUE(running());
    EXPECT_FALSE(state->incoming().allow());
}

TEST_F(HostingTest, UseServerRestartsARunningHostOnce) {
    TestServer link;
    TestServer org;
    open(&link, true);
    state->settings_state().update([](Settings& s) { s.check_updates = false; });
    state->startup();
    ASSERT_TRUE(running()) << state->incoming().why().value_or("");
    const auto first = state->incoming().host_id();
    EXPECT_EQ(state->incoming().view().server, state->api().address());

    ASSERT_TRUE(wait_for<void>([&](auto done) { state->use_server(org.address(), org.pin, done); }));
    EXPECT_EQ(state->incoming().state(), "starting");
    ASSERT_TRUE(wait_until([&] {
        return state->incoming().state() == "running" && state->incoming().view().server == org.address();
    })) << state->incoming().view().text.value_or("");
    EXPECT_EQ(state->incoming().host_id(), first + 1);
    EXPECT_FALSE(state->api().is_link());
    EXPECT_EQ(state->api().pin(), org.pin);

    // A stopped host stays stopped.
    state->incoming().stop();
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->use_server(link.address("localhost"), std::nullopt, done); }));
    EXPECT_EQ(state->incoming().state(), "stopped");
    EXPECT_TRUE(state->api().is_link());
}

// Without a core: hosting is unavailable and nothing else needs one.
TEST_F(AppStateTest, ForgetServerSignsOutTellingTheServer) {
    TestServer org({"--user", "ann:pw", "--log-requests", "--book-missing"});
    open(nullptr, false);
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->use_server(org.address(), org.pin, done); }));
    auto in = wait_for<std::optional<TwoStep>>([&](auto done) { state->sign_in("ann", "pw", done); });
    ASSERT_TRUE(in) << in.error().display();
    EXPECT_FALSE(*in);
    ASSERT_TRUE(book_read());
    EXPECT_EQ(state->settings().username, "ann");  // not masked off the link service
    const std::string token = *state->api().token();
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->forget_server(done); }));
    EXPECT_TRUE(state->api().is_link());
    EXPECT_EQ(state->api().address(), "link.test");
    EXPECT_FALSE(state->api().token());
    EXPECT_FALSE(state->settings().username);
    EXPECT_EQ(state->settings().server, (ServerChoice{"link.test", std::nullopt, std::nullopt}));

    auto sentinel = *ServerApi::make(org.address(), org.pin, std::nullopt);
    (void)wait_for<Info>([&](auto done) { sentinel->info(done); });
    const auto seen = requests_until(org, "/api/info");
    const auto logout = std::ranges::find_if(seen, [](const Json& r) { return r["path"] == "/api/logout"; });
    ASSERT_NE(logout, seen.end());
    EXPECT_EQ((*logout)["authorization"], "Bearer " + token);

    // What the next start reads.
    state.reset();
    open(nullptr, false);
    EXPECT_TRUE(state->api().is_link());
    EXPECT_FALSE(state->settings().username);
}

TEST_F(AppStateTest, SignOutWithoutTellingTheServerSendsNoLogout) {
    TestServer org({"--user", "ann:pw", "--log-requests", "--book-missing"});
    open(nullptr, false);
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->use_server(org.address(), org.pin, done); }));
    ASSERT_TRUE(wait_for<std::optional<TwoStep>>([&](auto done) { state->sign_in("ann", "pw", done); }));
    ASSERT_TRUE(state->settings_state().signed_in());
    ASSERT_TRUE(book_read());
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->sign_out(false, done); }));
    EXPECT_FALSE(state->settings_state().signed_in());
    EXPECT_FALSE(state->api().token());
    EXPECT_TRUE(state->settings_state().book().empty());
    EXPECT_EQ(state->api().address(), org.address());  // the server stays

    auto sentinel = *ServerApi::make(org.address(), org.pin, std::nullopt);
    (void)wait_for<Info>([&](auto done) { sentinel->info(done); });
    const auto seen = requests_until(org, "/api/info");
    EXPECT_TRUE(asked(seen, "/api/login"));
    EXPECT_FALSE(asked(seen, "/api/logout"));
}

TEST_F(AppStateTest, SessionNoticesOnlyWhenWanted) {
    write_file(R"({"check_updates":false,"notify_sessions":false})");
    open(nullptr, false);
    state->startup();
    EXPECT_EQ(state->incoming().state(), "unavailable");
    const Json open_event = Json::parse(R"({"event":"session","state":"open","name":"","address":"10.1.2.3"})");
    state->incoming().handle(open_event);
    EXPECT_TRUE(state->notices().items().empty());
    wait_plain([&](auto done) { state->set_notify(true, std::nullopt, std::nullopt, done); });
    state->incoming().handle(open_event);
    const auto items = state->notices().items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, texts().t("notice.sessionOpen", {{"name", "10.1.2.3"}}));
    EXPECT_EQ(items[0].body, "10.1.2.3");
    EXPECT_EQ(items[0].action, "remote");
}

// The web API's notice calls of a link-service account. The reads of
// notices and the book that a sign-in starts without waiting come in any
// order, so each step looks for its own requests among all those the
// server saw before a request made after the step.
TEST_F(AppStateTest, NoticeSwitchesAndReadMarksGoToTheWebApi) {
    TestServer link({"--user", "bob@example.org:pw", "--link-mode", "--web", "--notice", "news:First", "--notice",
                     "account:Second", "--log-requests", "--book-missing"});
    open(&link, false);
    auto sentinel = *ServerApi::make(state->api().address(), std::nullopt, std::nullopt, app_setup(&link, false).endpoints);
    auto seen = [&] {
        EXPECT_TRUE(wait_for<Info>([&](auto done) { sentinel->info(done); }));
        return requests_until(link, "/api/info");
    };
    auto find = [](const std::vector<Json>& requests, const std::string& path) {
        std::vector<std::string> bodies;
        for (const auto& r : requests)
            if (r["path"] == path) bodies.push_back(r["body"]);
        return bodies;
    };
    EXPECT_FALSE(state->web());
    ASSERT_TRUE(wait_for<std::optional<TwoStep>>([&](auto done) { state->sign_in("bob@example.org", "pw", done); }));
    ASSERT_TRUE(state->web());
    ASSERT_TRUE(book_read());
    wait_plain([&](auto done) { state->refresh_notices(done); });
    ASSERT_EQ(state->notices().items().size(), 2u);

    wait_plain([&](auto done) { state->set_notify(std::nullopt, false, std::nullopt, done); });
    ASSERT_EQ(state->notices().items().size(), 1u);
    const Notice second = state->notices().items()[0];
    EXPECT_EQ(second.title, "Second");
    EXPECT_EQ(find(seen(), "/api/profile/notification-settings"),
              (std::vector<std::string>{R"({"news":false,"account":true})"}));
    EXPECT_FALSE(state->settings().notify_news);

    // A session switch alone tells the web API nothing.
    wait_plain([&](auto done) { state->set_notify(false, std::nullopt, std::nullopt, done); });
    EXPECT_TRUE(find(seen(), "/api/profile/notification-settings").empty());

    state->notices().add_local("Local", "", "remote");
    wait_plain([&](auto done) { state->mark_notices_read({-1, second.id}, done); });
    EXPECT_EQ(state->notices().unread(), 0u);
    EXPECT_EQ(find(seen(), "/api/notifications/read"),
              (std::vector<std::string>{R"({"ids":[)" + std::to_string(second.id) + "]}"}));
    // Local notices only: no request.
    state->notices().add_local("Other", "", "remote");
    wait_plain([&](auto done) { state->mark_notices_read({-2}, done); });
    EXPECT_TRUE(find(seen(), "/api/notifications/read").empty());

    // Signed out: the remote notices go, the local ones stay.
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->sign_out(true, done); }));
    EXPECT_FALSE(state->web());
    EXPECT_EQ(state->notices().items().size(), 2u);
    EXPECT_TRUE(std::ranges::all_of(state->notices().items(), [](const Notice& n) { return n.local; }));
}

// The file read before anything is saved; then the texts of its language.
TEST_F(AppStateTest, LoadReadsTheFileAndTheTextsOfItsLanguage) {
    write_file(R"({"theme":"dark","language":"de","check_updates":false,"fixed_password":"fixed-pw-1"})");
    state.emplace(messenger, app_setup(nullptr, false));
    state->setThemeMode("light");  // before the file is read: not written over it
    wait_plain([&](auto done) { state->load(done); });
    EXPECT_EQ(state->settings().theme, ThemeMode::dark);
    EXPECT_EQ(texts().code(), "de");
    EXPECT_EQ(state->settings().fixed_password, "fixed-pw-1");
    EXPECT_NE(read_all(folder / "app.json").find("fixed-pw-1"), std::string::npos);  // plain until the next save

    state->set_language(std::nullopt);
    EXPECT_EQ(texts().code(), system_language());
    state.reset();  // its saves finish
    const auto saved = read_all(folder / "app.json");
    EXPECT_EQ(saved.find("fixed-pw-1"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("theme":"dark")"), std::string::npos) << saved;
    open(nullptr, false);
    EXPECT_EQ(state->settings().fixed_password, "fixed-pw-1");
    EXPECT_FALSE(state->settings().language);
}

// What was asked for the account that signed out stays unseen.
TEST_F(AppStateTest, RepliesForAnAccountThatSignedOutAreDropped) {
    TestServer link({"--user", "bob@example.org:pw", "--link-mode", "--web", "--notice", "news:First"});
    open(&link, false);
    ASSERT_TRUE(wait_for<std::optional<TwoStep>>([&](auto done) { state->sign_in("bob@example.org", "pw", done); }));
    ASSERT_TRUE(wait_until([&] { return state->notices().items().size() == 1; }));
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->book_add("111111111", "A", done); }));
    ASSERT_EQ(state->settings_state().book().size(), 1u);

    bool notices_done = false;
    state->refresh_notices([&] { notices_done = true; });
    auto book = wait_for<void>([&](auto done) {
        state->load_book(done);
        state->sign_out(false);
    });
    ASSERT_TRUE(wait_until([&] { return notices_done; }));
    EXPECT_TRUE(book);
    EXPECT_TRUE(state->settings_state().book().empty());
    EXPECT_FALSE(state->settings_state().book_is_local());
    EXPECT_TRUE(state->notices().items().empty());
}

// A token is kept only for the server that issued it.
TEST_F(AppStateTest, ASignInThatASwitchOvertookKeepsNoToken) {
    TestServer first({"--user", "ann:pw"});
    TestServer second;
    open(nullptr, false);
    ASSERT_TRUE(wait_for<void>([&](auto done) { state->use_server(first.address(), first.pin, done); }));
    auto in = wait_for<std::optional<TwoStep>>([&](auto done) {
        state->sign_in("ann", "pw", done);
        state->use_server(second.address(), second.pin);
    });
    ASSERT_FALSE(in);
    EXPECT_FALSE(state->api().token());
    EXPECT_FALSE(state->settings().server.token);
    EXPECT_EQ(state->api().address(), second.address());
}

// The QML side: operations answer on a later turn, with null or the error.
TEST_F(AppStateTest, PendingOperationsForQml) {
    TestServer org({"--user", "ann:pw", "--book-missing"});
    open(nullptr, false);
    auto outcome = [&](QObject* pending) {
        std::optional<QVariant> error;
        QVariant result;
        QObject::connect(qobject_cast<Pending*>(pending), &Pending::finished, [&, pending](QVariant e) {
            error = e;
            result = pending->property("result");
        });
        EXPECT_FALSE(error);  // not yet
        EXPECT_TRUE(wait_until([&] { return error.has_value(); }));
        return std::pair{error.value_or(QVariant()), result};
    };
    auto [switched, none] = outcome(state->useServer(QString::fromStdString(org.address()),
                                                     QString::fromStdString(org.pin)));
    EXPECT_TRUE(switched.isNull());
    auto [refused, nothing] = outcome(state->signIn("ann", "wrong"));
    EXPECT_EQ(refused.toMap()["status"], 401);
    EXPECT_FALSE(refused.toMap()["message"].toString().isEmpty());
    auto [signed_in, step] = outcome(state->signIn("ann", "pw"));
    EXPECT_TRUE(signed_in.isNull());
    EXPECT_TRUE(step.isNull());  // no second step
    ASSERT_TRUE(book_read());
    EXPECT_TRUE(state->property("signedIn").toBool());
    EXPECT_EQ(state->property("username").toString(), "ann");
    auto [out, gone] = outcome(state->signOut(false));
    EXPECT_TRUE(out.isNull());
    EXPECT_FALSE(state->property("signedIn").toBool());
    state->go("settings", "connection");
    EXPECT_EQ(state->property("section").toString(), "settings");
    EXPECT_EQ(state->property("sub").toString(), "connection");
    state->setThemeMode("dark");
    EXPECT_EQ(state->property("themeMode").toString(), "dark");
    state->update({{"computerName", "  Desk 2 "}});
    EXPECT_EQ(state->property("shownName").toString(), "Desk 2");
}

}  // namespace
}  // namespace bv::app
