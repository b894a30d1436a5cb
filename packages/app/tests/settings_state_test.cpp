// The settings part of the application's state: each operation notifies
// once and saves the settings as they are after it, or not at all.
#include <bv/app/state/settings_state.hpp>

#include <gtest/gtest.h>

namespace bv::app {
namespace {

const LinkService link{"link.test", 443};

// Records what a SettingsState does: each saved copy, the number of notifications, and how many
// saves had happened at each notification. Both lambdas capture this, so a Watched has to stay
// where it was built.
struct Watched {
    std::vector<Settings> saved;
    int notified = 0;
    // saved is declared before state, so it exists by the time the saver can run. The listener
    // also uses seen_saves, declared after state, but it is registered in the constructor body,
    // when all members are built.
    SettingsState state{link, [this](const Settings& s) { saved.push_back(s); }};
    Watched() {
        state.listen([this] {
            ++notified;
            // Listeners are told before the save.
            seen_saves.push_back(saved.size());
        });
    }
    std::vector<std::size_t> seen_saves;
};

TEST(SettingsState, PagesAndConnectRequestsNotifyWithoutSaving) {
    Watched w;
    w.state.go(Section::settings, "connection");
    EXPECT_EQ(w.state.section(), Section::settings);
    EXPECT_EQ(w.state.sub(), "connection");
    w.state.connect_to("123456789");
    // A connect request moves to the remote section but leaves the sub page as it was.
    EXPECT_EQ(w.state.section(), Section::remote);
    EXPECT_EQ(w.state.sub(), "connection");  // kept
    EXPECT_EQ(w.notified, 2);
    // Taking the request also clears it, so it is acted on once; the second take finds nothing,
    // and neither take notifies.
    EXPECT_EQ(w.state.take_connect_request(), "123456789");
    EXPECT_EQ(w.state.take_connect_request(), std::nullopt);
    EXPECT_EQ(w.notified, 2);
    EXPECT_TRUE(w.saved.empty());
}

TEST(SettingsState, ChangesNotifyOnceThenSaveTheWholeSettings) {
    Watched w;
    w.state.add_recent("123456789", "Office");
    w.state.add_recent("host.example", "");
    // An empty name does not wipe a known one: the entry moves back to the front and stays
    // "Office", as saved[2] shows, and no duplicate is added.
    w.state.add_recent("123456789", "");
    w.state.set_theme_mode(ThemeMode::dark);
    bool texts_loaded = false;
    w.state.set_language("de", [&] { texts_loaded = true; });
    // A nullopt leaves its switch alone, which is why notify_news is still true in the last save.
    w.state.set_notify(false, std::nullopt, std::nullopt);
    w.state.remove_recent("host.example");
    EXPECT_TRUE(texts_loaded);
    EXPECT_EQ(w.notified, 7);
    ASSERT_EQ(w.saved.size(), 7u);
    // The notification with index k saw k saves, so each of the seven operations told its
    // listeners first and saved once afterwards.
    EXPECT_EQ(w.seen_saves, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(w.saved[2].recent, (std::vector<Recent>{{"123456789", "Office"}, {"host.example", ""}}));
    const Settings& last = w.saved.back();
    EXPECT_EQ(last.recent, (std::vector<Recent>{{"123456789", "Office"}}));
    EXPECT_EQ(last.theme, ThemeMode::dark);
    EXPECT_EQ(last.language, "de");
    EXPECT_FALSE(last.notify_sessions);
    EXPECT_TRUE(last.notify_news);
    EXPECT_EQ(w.state.text_language(), "de");
}

TEST(SettingsState, TheLocalBookChangesOnlyWhileShown) {
    Watched w;
    // Until the local book is shown, an add is refused by returning false, and nothing is saved.
    EXPECT_FALSE(w.state.book_add_local("123 456 789", "Office", 1));
    EXPECT_TRUE(w.saved.empty());
    w.state.show_local_book();
    EXPECT_TRUE(w.state.book_add_local("123 456 789", "Office", 1));
    EXPECT_TRUE(w.state.book_add_local("111111111", "Other", 2));
    // This is the partner first added as "123 456 789", since spaces are dropped. The new name is
    // taken, the first time 1 is kept rather than 3, and the entry moves behind "Other".
    EXPECT_TRUE(w.state.book_add_local("123456789", "Desk", 3));
    const std::vector<BookEntry> expected = {{"111111111", "Other", 2}, {"123456789", "Desk", 1}};
    EXPECT_EQ(w.state.book(), expected);
    EXPECT_EQ(w.saved.back().local_book, expected);
    EXPECT_TRUE(w.state.book_remove_local("111111111"));
    EXPECT_EQ(w.state.book(), (std::vector<BookEntry>{{"123456789", "Desk", 1}}));
    w.state.show_server_book({{"5", "Server", 9}});
    EXPECT_FALSE(w.state.book_is_local());
    // With the server's book shown, a local removal is refused, and the local book in the last
    // save still holds its entry.
    EXPECT_FALSE(w.state.book_remove_local("123456789"));
    EXPECT_EQ(w.saved.back().local_book, (std::vector<BookEntry>{{"123456789", "Desk", 1}}));
}

TEST(SettingsState, AccountAndServer) {
    Watched w;
    EXPECT_TRUE(w.state.on_link_service());
    w.state.signed_in_as({"tok", "alice@example.com", true});
    EXPECT_TRUE(w.state.signed_in());
    EXPECT_EQ(w.state.web_token(), "tok");
    EXPECT_EQ(w.saved.back().username, "a\u2022\u2022\u2022@example.com");
    EXPECT_EQ(w.saved.back().server.token, "tok");
    w.state.show_server_book({{"5", "Server", 9}});
    w.state.signed_out();
    EXPECT_FALSE(w.state.signed_in());
    // Signing out empties the shown server book along with the account, and the token and the
    // admin flag are gone from the save.
    EXPECT_TRUE(w.state.book().empty());
    EXPECT_EQ(w.saved.back().server.token, std::nullopt);
    EXPECT_FALSE(w.saved.back().admin);

    w.state.use_server("org.test:8443", "ab12");
    EXPECT_FALSE(w.state.on_link_service());
    w.state.signed_in_as({"t2", "bob@example.com", false});
    EXPECT_EQ(w.state.web_token(), std::nullopt);  // an organisation server's account
    EXPECT_EQ(w.saved.back().username, "bob@example.com");  // masked only on the link service
    // Choosing another server drops the token and user name that belonged to the previous one, so
    // only the address and pin remain.
    w.state.use_server("org2.test", "cd34");
    EXPECT_EQ(w.saved.back().server, (ServerChoice{"org2.test", "cd34", std::nullopt}));
    EXPECT_EQ(w.saved.back().username, std::nullopt);
}

TEST(SettingsState, ShownName) {
    Watched w;
    EXPECT_EQ(w.state.shown_name("host"), "host");
    // A name of blanks alone counts as unset and falls back to the host name; otherwise the
    // surrounding spaces and tabs are trimmed.
    w.state.update([](Settings& s) { s.computer_name = "   "; });
    EXPECT_EQ(w.state.shown_name("host"), "host");
    w.state.update([](Settings& s) { s.computer_name = "  Desk \t"; });
    EXPECT_EQ(w.state.shown_name("host"), "Desk");
}

}  // namespace
}  // namespace bv::app
