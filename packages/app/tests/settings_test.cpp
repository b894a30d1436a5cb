// The settings document: what each kind of file reads as, the document
// written back, the protected values, and the recent list and local book.
#include <bv/app/state/settings.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace bv::app {
namespace {

const LinkService link{"link.test", 443};

// Reads a document over the initial settings, so whatever the text does not supply keeps its
// initial value. Without a key, plain values are still read but sealed ones come back absent.
Settings read(std::string_view text, const ProtectionKey* key = nullptr) {
    return read_settings(text, Settings::initial(link), link, key);
}

// Each case starts from the initial settings and changes just what the file should change;
// comparing whole Settings also catches a field that was altered by mistake.
TEST(Settings, FilesReadAsTheyShould) {
    const Settings initial = Settings::initial(link);
    struct Case {
        const char* name;
        std::string file;
        std::function<void(Settings&)> expect;  // applied to the initial settings
    };
    const std::vector<Case> cases = {
        {"empty", "", [](Settings&) {}},
        {"not json", "{\"theme\":\"dark\"", [](Settings&) {}},
        {"not an object", "[1,2]", [](Settings&) {}},
        {"check_updates a text",
         R"({"server":"org.test","pin":"ab","theme":"dark","language":"de","check_updates":"yes","allow_at_start":false})",
         [](Settings& s) {
             // The file puts server and pin first, yet they are not expected. Fields are taken in
             // the reader's own order, theme and language before check_updates and the server
             // after the book, and a value of the wrong type ends the reading with what was taken
             // so far.
             s.theme = ThemeMode::dark;
             s.language = "de";
         }},
        {"organisation server without pin",
         R"({"server":"org.test","token":"t1","username":"bob","admin":true,"theme":"light"})",
         [](Settings& s) { s.theme = ThemeMode::light; }},
        {"organisation server with pin",
         R"({"server":"org.test:8443","pin":"ab","token":"t1","username":"bob@x.org","admin":true})",
         [](Settings& s) {
             // With a pin the server is accepted, and the token, user name and admin flag come
             // with it.
             s.server = {"org.test:8443", "ab", "t1"};
             s.username = "bob@x.org";  // masked only on the link service
             s.admin = true;
         }},
        {"link host alone", R"({"server":"LINK.test","token":"t2","username":"ann@x.org"})",
         [](Settings& s) {
             // The link service is recognised whatever the case of its host, with or without port
             // 443, and needs no pin. The address is kept as the file spells it.
             s.server = {"LINK.test", std::nullopt, "t2"};
             s.username = "a\u2022\u2022\u2022@x.org";
         }},
        {"link host with 443", R"({"server":"link.test:443","token":"t3"})",
         [](Settings& s) { s.server = {"link.test:443", std::nullopt, "t3"}; }},
        {"link host on another port is an organisation server", R"({"server":"link.test:444","token":"t3"})",
         [](Settings&) {}},
        {"theme blue", R"({"theme":"blue","language":"fr"})",
         [](Settings& s) { s.language = "fr"; }},
        {"theme a number", R"({"theme":3,"language":"fr"})", [](Settings&) {}},
        {"nulls are defaults",
         R"({"server":null,"token":"t","theme":null,"check_updates":null,"allow_at_start":null,"notify_news":null,"recent":null,"book":null})",
         [](Settings&) {}},
        {"a recent entry without a target", R"({"notify_news":false,"recent":[{"name":"x"}],"book":[]})",
         [](Settings& s) { s.notify_news = false; }},
        {"a recent name null is empty", R"({"recent":[{"target":"1","name":null},{"target":"h.example"}]})",
         [](Settings& s) { s.recent = {{"1", ""}, {"h.example", ""}}; }},
        {"a bad book entry stops before the server",
         R"({"book":[{"partner_id":true}],"server":"link.test","token":"t"})", [](Settings&) {}},
        {"admin of the wrong type keeps the rest",
         R"({"server":"link.test","token":"t","username":"u","admin":"yes"})",
         [](Settings& s) {
             // The admin flag is read after the server, token and user name, so a wrong type there
             // costs only the flag.
             s.server = {"link.test", std::nullopt, "t"};
             s.username = "u";
         }},
        {"every field",
         R"({"server":"org.test","pin":"p","token":"t","username":"u","admin":true,"theme":"dark","language":"ja","check_updates":false,"allow_at_start":false,"fixed_password":"secret","computer_name":"Desk","notify_sessions":false,"notify_news":false,"notify_account":false,"recent":[{"target":"123456789","name":"Office"}],"book":[{"partner_id":123456789,"name":"Office","added_ms":5}]})",
         [](Settings& s) {
             s.server = {"org.test", "p", "t"};
             s.username = "u";
             s.admin = true;
             s.theme = ThemeMode::dark;
             s.language = "ja";
             s.check_updates = s.allow_at_start = false;
             s.fixed_password = "secret";
             s.computer_name = "Desk";
             s.notify_sessions = s.notify_news = s.notify_account = false;
             s.recent = {{"123456789", "Office"}};
             // The partner id is a number in the file but text in the settings.
             s.local_book = {{"123456789", "Office", 5}};
         }},
    };
    for (const auto& c : cases) {
        Settings expected = initial;
        c.expect(expected);
        EXPECT_EQ(read(c.file), expected) << c.name;
    }
}

TEST(Settings, TenRecentEntriesLoadAndTheNextAddLeavesEight) {
    nlohmann::ordered_json recent = nlohmann::ordered_json::array();
    // Loading does not shorten the list, so all ten entries must survive the read; the cut to
    // eight happens on adding.
    for (int i = 0; i < 10; ++i) recent.push_back({{"target", std::to_string(i)}, {"name", ""}});
    const auto s = read(nlohmann::ordered_json{{"recent", recent}}.dump());
    ASSERT_EQ(s.recent.size(), 10u);
    const auto after = add_recent(s.recent, "x", "");
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[0].target, "x");
    // The new entry takes the front and "0" to "6" follow, which makes eight; "7", "8" and "9"
    // fall off the end.
    EXPECT_EQ(after[7].target, "6");
}

TEST(Settings, WritesTheSixteenKeysInOrderCompactAndReadsThemBack) {
    const auto key = new_protection_key();
    Settings s = Settings::initial(link);
    s.server = {"org.test", "ab", "the-token"};
    s.username = "bob";
    s.fixed_password = "pass word";
    s.computer_name = "Desk \xC3\xA9";
    s.recent = {{"123456789", "Office"}};
    s.local_book = {{"123456789", "Office", 7}};
    const auto text = write_settings(s, &key);
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order of the text; the default json type would sort them
    // and hide a change of order.
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"server", "pin", "token", "username", "admin", "theme", "language",
                                              "check_updates", "allow_at_start", "fixed_password", "computer_name",
                                              "notify_sessions", "notify_news", "notify_account", "recent", "book"}));
    // The first blank in the text must be the one inside the computer name. fixed_password comes
    // earlier in the document, so a clear "pass word" would show its blank first and fail this.
    EXPECT_EQ(text.find_first_of(" \n"), text.find("Desk") + 4);  // no whitespace outside the texts
    // The search starts just past the blank after "Desk", so it covers the rest of the document.
    EXPECT_EQ(text.find_first_of(" \n", text.find("Desk") + 5), std::string::npos);
    EXPECT_EQ(text.find("the-token"), std::string::npos);
    EXPECT_EQ(text.find("pass word"), std::string::npos);
    // Reading back with the same key must restore everything, the sealed token and password
    // included.
    EXPECT_EQ(read(text, &key), s);
}

TEST(Settings, ProtectedValues) {
    const auto key = new_protection_key();
    const auto other = new_protection_key();
    Settings s = Settings::initial(link);
    s.server = {"link.test", std::nullopt, "tok"};
    // The link service masks e-mail addresses on reading; a name without an @ passes unchanged, so
    // the settings read back can be compared directly.
    s.username = "u";
    s.fixed_password = "pw123456";
    s.computer_name = "Desk";
    const auto text = write_settings(s, &key);

    // Under another key, or none, both read as absent and the rest is read.
    for (const ProtectionKey* k : {&other, static_cast<const ProtectionKey*>(nullptr)}) {
        // Only the two sealed values are lost. A value that cannot be unsealed does not stop the
        // reading, unlike a value of the wrong type.
        Settings expected = s;
        expected.server.token.reset();
        expected.fixed_password.reset();
        EXPECT_EQ(read(text, k), expected);
    }
    // A plain file is still read, and written back sealed.
    const auto plain = read(R"({"server":"link.test","token":"tok","username":"u","fixed_password":"pw123456","computer_name":"Desk"})", &key);
    EXPECT_EQ(plain, s);
    const auto again = write_settings(plain, &key);
    // The closing quote is part of the search because the key name "token" also begins with "tok".
    EXPECT_EQ(again.find("tok\""), std::string::npos);
    EXPECT_EQ(again.find("pw123456"), std::string::npos);
    // Without a key nothing is written in clear.
    const auto keyless = write_settings(s, nullptr);
    EXPECT_EQ(keyless.find("tok\""), std::string::npos);
    EXPECT_EQ(keyless.find("pw123456"), std::string::npos);
}

TEST(Sealed, TheFormTellsSealedFromPlainAndPurposesDoNotMix) {
    const auto key = new_protection_key();
    const auto sealed = seal(key, "token", "value");
    EXPECT_TRUE(is_sealed(sealed));
    EXPECT_FALSE(is_sealed("value"));
    EXPECT_NE(seal(key, "token", "value"), sealed);  // a fresh nonce each time
    EXPECT_EQ(unseal(&key, "token", sealed), "value");
    // The purpose is bound to the sealed value, so a sealed token moved into the password field
    // does not open even with the right key.
    EXPECT_EQ(unseal(&key, "fixed_password", sealed), std::nullopt);
    // The prefix alone marks a value as sealed; a body that cannot be decoded, or an empty one,
    // gives nullopt rather than an exception or the raw text.
    EXPECT_EQ(unseal(&key, "token", "sealed1:!!"), std::nullopt);
    EXPECT_EQ(unseal(&key, "token", "sealed1:"), std::nullopt);
    // A sealed empty text opens as an empty text, which stays distinct from the nullopt of a
    // failure.
    EXPECT_EQ(unseal(&key, "token", seal(key, "token", "")), "");
}

TEST(Recent, AddingMergesMovesAndCuts) {
    const std::vector<Recent> list = {{"1", "One"}, {"123456789", "Office"}, {"2", ""}};
    // An empty name keeps the stored "Office" while the entry moves to the front; a name that is
    // given replaces the stored one.
    EXPECT_EQ(add_recent(list, "123456789", ""),
              (std::vector<Recent>{{"123456789", "Office"}, {"1", "One"}, {"2", ""}}));
    EXPECT_EQ(add_recent(list, "123456789", "Home"),
              (std::vector<Recent>{{"123456789", "Home"}, {"1", "One"}, {"2", ""}}));
    EXPECT_EQ(add_recent(list, "3", "").front(), (Recent{"3", ""}));
    EXPECT_EQ(remove_recent(list, "1"), (std::vector<Recent>{{"123456789", "Office"}, {"2", ""}}));
}

TEST(LocalBook, SpacesAreDroppedAndReAddingKeepsTheTimeAndMovesToTheEnd) {
    auto book = book_add_local({}, "123 456 789", "Office", 1000);
    EXPECT_EQ(book, (std::vector<BookEntry>{{"123456789", "Office", 1000}}));
    book = book_add_local(book, "111111111", "Other", 2000);
    // The id matches the first entry once its spaces are gone, so the name becomes "Desk", the
    // time stays 1000 and not 3000, and the entry goes to the end.
    book = book_add_local(book, "123 456 789", "Desk", 3000);
    EXPECT_EQ(book, (std::vector<BookEntry>{{"111111111", "Other", 2000}, {"123456789", "Desk", 1000}}));
    EXPECT_EQ(book_remove_local(book, "111111111"), (std::vector<BookEntry>{{"123456789", "Desk", 1000}}));
}

TEST(MaskEmail, Table) {
    // The first character is kept whole, even when it takes two bytes in UTF-8, and three bullets
    // follow whatever the length of the name. Outer blanks are trimmed. Texts with an inner blank,
    // two @ signs, or nothing on one side of the @ are left alone, as are those already starting
    // with a bullet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alice@example.com", "a\u2022\u2022\u2022@example.com"},
        {"a@example.com", "a\u2022\u2022\u2022@example.com"},
        {"  alice@example.com ", "a\u2022\u2022\u2022@example.com"},
        {"\xC3\xA9lise@example.com", "\xC3\xA9\u2022\u2022\u2022@example.com"},
        {"a\u2022\u2022\u2022@example.com", "a\u2022\u2022\u2022@example.com"},
        {"alice", "alice"},
        {"al ice@example.com", "al ice@example.com"},
        {"a@b@c", "a@b@c"},
        {"@example.com", "@example.com"},
        {"alice@", "alice@"},
        {"\u2022lice@example.com", "\u2022lice@example.com"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_email(in), out) << in;
        // Masking twice must equal masking once, since a name saved in masked form is masked again
        // when the settings are read.
        EXPECT_EQ(mask_email(mask_email(in)), mask_email(in)) << in;
    }
}

}  // namespace
}  // namespace bv::app

namespace bv::app {
namespace {

// Port 443 is left out of the address, other ports are appended, and an IPv6 host gets brackets so
// that its colons cannot be confused with the one before the port.
TEST(LinkService, TheAddressTheSettingsHoldAndTheInitialServer) {
    const struct {
        LinkService link;
        const char* address;
    } cases[] = {{{"link.test", 443}, "link.test"}, {{"localhost", 8443}, "localhost:8443"}, {{"::1", 9000}, "[::1]:9000"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.link.address(), c.address);
        // The service must recognise the address it produces, or the initial settings would be
        // taken for an organisation server.
        EXPECT_TRUE(c.link.is(c.link.address())) << c.address;
        EXPECT_EQ(Settings::initial(c.link).server.address, c.address);
    }
}

}  // namespace
}  // namespace bv::app
