/*
 * Checks the readers that turn parsed JSON replies into typed records, and the writers that turn a
 * partner id or a book entry back into JSON. Each test parses a literal text, hands it to a reader
 * and looks at the result, which holds either the records or an ApiError. The cases fix which keys
 * are required, which may be null or absent, and where a value of the wrong JSON type fails the
 * read.
 */
#include <bv/app/server/records.hpp>

#include <gtest/gtest.h>

namespace bv::app {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(Records, SignInPicksTwoStepOnlyWhenItIsTrue) {
    auto two = read_sign_in(parse(R"({"two_step": true, "challenge": "c1", "sent_to": "a@b"})"));
    ASSERT_TRUE(two);
    EXPECT_EQ(std::get<TwoStep>(*two), (TwoStep{"c1", "a@b"}));
    // Neither false, the text "true" nor an absent two_step selects the two-step answer, so all
    // three read as a session. A null admin counts as false.
    for (const char* text : {R"({"token": "t", "username": "u", "two_step": false})",
                             R"({"token": "t", "username": "u", "two_step": "true"})",
                             R"({"token": "t", "username": "u", "admin": null, "expires_at": 5})"}) {
        auto s = read_sign_in(parse(text));
        ASSERT_TRUE(s) << text;
        EXPECT_EQ(std::get<Session>(*s), (Session{"t", "u", false})) << text;
    }
    // Here the wrong type or a missing key is an error: a two-step answer without its challenge, a
    // session without a username, an expiry in words, a numeric admin, and an array in place of
    // the object.
    for (const char* text : {R"({"two_step": true})", R"({"token": "t"})",
                             R"({"token": "t", "username": "u", "expires_at": "soon"})",
                             R"({"token": "t", "username": "u", "admin": 1})", "[]"}) {
        auto s = read_sign_in(parse(text));
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error().kind, ApiError::Kind::reply_format);
    }
}

TEST(Records, InfoNeedsThreeTexts) {
    auto i = read_info(parse(R"({"root_key": "ab", "name": "n", "version": "1"})"));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->root_key, "ab");
    EXPECT_FALSE(read_info(parse(R"({"root_key": "ab", "name": "n"})")));
    EXPECT_FALSE(read_info(parse(R"({"root_key": "ab", "name": "n", "version": 1})")));
}

TEST(Records, BookEntriesTakeNumbersAndTexts) {
    auto book = read_book(parse(R"({"computers": [
        {"partner_id": 123456789, "name": "a", "added_ms": 5.9},
        {"partner_id": "123 456 780"},
        {"partner_id": "host.example", "name": null, "added_ms": null}]})"));
    ASSERT_TRUE(book);
    // A numeric id becomes its digits, spaces between digits are dropped, and a host name stays as
    // it is. The time 5.9 is cut to 5, not rounded to 6.
    EXPECT_EQ(*book, (std::vector<BookEntry>{{"123456789", "a", 5}, {"123456780", "", 0}, {"host.example", "", 0}}));
    // A null or absent list is an empty book, not an error.
    EXPECT_EQ(read_book(parse(R"({"computers": null})"))->size(), 0u);
    EXPECT_EQ(read_book(parse(R"({})"))->size(), 0u);
    EXPECT_FALSE(read_book(parse(R"({"computers": [{"partner_id": true}]})")));
    EXPECT_EQ(book_entry_json((*book)[0]).dump(), R"({"partner_id":"123456789","name":"a","added_ms":5})");
    // On the way out an id made of digits becomes a number; any other text, the empty one
    // included, stays a string.
    EXPECT_EQ(partner_id_json("123456789"), Json(123456789));
    EXPECT_EQ(partner_id_json("host.example"), Json("host.example"));
    EXPECT_EQ(partner_id_json(""), Json(""));
}

TEST(Records, ComputersNeedEveryRequiredKey) {
    const char* full = R"([{"partner_id": 123456789, "name": "pc", "online": true, "last_seen": 7,
        "addresses": ["10.0.0.1"], "port": 47810, "os": "linux", "version": null,
        "accounts": [{"id": 1, "username": "alice"}]}])";
    auto list = read_computers(parse(full));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].accounts, (std::vector<Account>{{1, "alice"}}));
    EXPECT_EQ((*list)[0].os, "linux");
    auto no_port = parse(full);
    no_port[0].erase("port");
    // The second entry is complete, so the failure shows that one bad entry fails the whole list.
    no_port.push_back(parse(full)[0]);
    auto failed = read_computers(no_port);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ApiError::Kind::reply_format);
    for (const char* key : {"partner_id", "name", "online", "last_seen", "addresses"}) {
        auto v = parse(full);
        v[0][key] = "?";
        // "?" would be a valid name, so this key gets a number to be wrong.
        if (std::string(key) == "name") v[0][key] = 1;
        EXPECT_FALSE(read_computers(v)) << key;
    }
    auto v = parse(full);
    v[0]["version"] = 3;
    EXPECT_FALSE(read_computers(v));
    EXPECT_FALSE(read_computers(parse(R"({})")));
}

TEST(Records, UsersNeedEveryKey) {
    auto users = read_users(parse(R"([{"id": 1, "username": "a", "admin": true, "computers": 2, "locked_until": 0}])"));
    ASSERT_TRUE(users);
    EXPECT_TRUE((*users)[0].admin);
    EXPECT_FALSE(read_users(parse(R"([{"id": 1, "username": "a", "admin": true, "computers": 2}])")));
    // A user id with a fraction is refused, unlike the book's added_ms.
    EXPECT_FALSE(read_users(parse(R"([{"id": 1.5, "username": "a", "admin": true, "computers": 2, "locked_until": 0}])")));
}

}  // namespace
}  // namespace bv::app
