/*
 * Tests the parts of the web client that need no network: notice texts and lists, the release
 * feed, version comparison and the update check. JSON is parsed from literals and handed to the
 * readers directly. Notices and Updates hold state and tell a listener about changes, so their
 * tests count the calls after each step, and the order of steps matters. For Updates the test
 * keeps the fetch callback and decides itself when the answer arrives.
 */
#include <bv/app/server/web.hpp>

#include <gtest/gtest.h>

namespace bv::app {
namespace {

Texts web_texts() {
    Texts t;
    // The reader ignores the path and gives the same table for whatever file is asked for.
    t.load("en", [](const std::string&) -> std::optional<std::string> { return R"({"web.welcome": "Welcome!"})"; });
    return t;
}

// Both "@js.welcome" and "@welcome" lead to the key web.welcome. An unknown key shows its name
// without the "@", and an "@" further inside a text has no meaning.
TEST(Notices, TextsBeginningWithAtAreLookedUp) {
    const auto t = web_texts();
    EXPECT_EQ(notice_text("@js.welcome", t), "Welcome!");
    EXPECT_EQ(notice_text("@welcome", t), "Welcome!");
    EXPECT_EQ(notice_text("@js.missing", t), "js.missing");
    EXPECT_EQ(notice_text("plain @js.welcome", t), "plain @js.welcome");
}

TEST(Notices, ReadFromTheWebApi) {
    const auto t = web_texts();
    // The fractional id 7.9 is cut to 7. A missing kind becomes empty text, and a null read_at
    // means unread. The second item has neither title nor created_at and is still accepted.
    auto list = read_notices(Json::parse(R"({"items": [
        {"id": 7.9, "title": "@js.welcome", "created_at": 100, "read_at": 5},
        {"id": 8, "kind": "news", "read_at": null}]})"), t);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, 7);
    EXPECT_EQ((*list)[0].kind, "");
    EXPECT_EQ((*list)[0].title, "Welcome!");
    EXPECT_TRUE((*list)[0].read);
    EXPECT_FALSE((*list)[1].read);
    EXPECT_EQ((*list)[0].created, WallClock::time_point(std::chrono::seconds(100)));
    // Null items count as an empty list, whereas an item without an id or with a title that is not
    // text makes the whole answer fail instead of being skipped.
    EXPECT_EQ(read_notices(Json::parse(R"({"items": null})"), t)->size(), 0u);
    EXPECT_FALSE(read_notices(Json::parse(R"({"items": [{"title": "no id"}]})"), t));
    EXPECT_FALSE(read_notices(Json::parse(R"({"items": [{"id": 1, "title": 2}]})"), t));
}

// Local ids run downwards from -1, which keeps them apart from the positive remote id. The key
// "update:1" blocks the second notice; the two "b" notices have no key and both stay.
TEST(Notices, LocalNoticesCountDownAndKeysAddOnce) {
    Notices n;
    int told = 0;
    n.listen([&] { ++told; });
    // Replacing an empty list with an empty one changes nothing, so the listener is not told.
    n.set_remote({});
    EXPECT_EQ(told, 0);
    const WallClock::time_point t0(std::chrono::seconds(1000));
    n.add_local("a", "", "update", "update:1", t0);
    n.add_local("again", "", "update", "update:1", t0);
    n.add_local("b", "", std::nullopt, std::nullopt, t0 + std::chrono::seconds(1));
    n.add_local("b", "", std::nullopt, std::nullopt, t0 + std::chrono::seconds(2));
    // Four calls, three notices: the repeated key neither adds an entry nor tells the listener.
    EXPECT_EQ(told, 3);
    Notice remote;
    remote.id = 5;
    remote.created = t0 + std::chrono::seconds(10);
    n.set_remote({remote});
    EXPECT_EQ(told, 4);
    const auto items = n.items();
    ASSERT_EQ(items.size(), 4u);
    // Newest first: the remote notice at t0+10 s, then -3 at t0+2 s, -2 at t0+1 s and -1 at t0.
    EXPECT_EQ(items[0].id, 5);
    EXPECT_EQ(items[1].id, -3);
    EXPECT_EQ(items[3].id, -1);
    EXPECT_EQ(items[3].kind, "local");
    EXPECT_TRUE(items[3].local);
    EXPECT_EQ(n.unread(), 4u);
    // One call takes remote and local ids together, leaving -2 and -3 unread.
    n.mark_read({5, -1});
    EXPECT_EQ(n.unread(), 2u);
    n.set_remote({});
    EXPECT_EQ(told, 6);
}

TEST(Release, ReadsTheFeed) {
    auto r = release_from_json(Json::parse(
        R"({"version": "0.2.230", "published": "2027-01-01", "downloads": {"linux": "https://x/l", "windows": null}})"));
    ASSERT_TRUE(r);
    // The linux link is the one chosen, so these expectations hold for a Linux build; a null link
    // beside it does no harm.
    EXPECT_EQ(r->download(), "https://x/l");
    EXPECT_FALSE(r->notes);
    // A release with no link for this platform is still valid, it just has no download.
    auto none = release_from_json(Json::parse(R"({"version": "1", "downloads": {"windows": "https://x/w"}})"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->download());
    // A field of the wrong type refuses the whole release: a numeric version, a numeric link,
    // downloads as an array, or an array at the top.
    EXPECT_FALSE(release_from_json(Json::parse(R"({"version": 1})")));
    EXPECT_FALSE(release_from_json(Json::parse(R"({"downloads": {"linux": 1}})")));
    EXPECT_FALSE(release_from_json(Json::parse(R"({"downloads": []})")));
    EXPECT_FALSE(release_from_json(Json::parse(R"([])")));
}

TEST(Versions, Compare) {
    // Parts compare as numbers, so 10.0 is above 9.9.9. Missing parts and parts that are not
    // numbers count as 0, while a fourth part and anything after "+" are ignored.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"1.2", "1.2.0", 0},         {"0.2.229+2229", "0.2.229", 0}, {"1.2.3.4", "1.2.3", 0},
        {"0.2.230", "0.2.229", 1},   {"0.2.229", "0.2.230", -1},     {"1.x.0", "1.0", 0},
        {"10.0", "9.9.9", 1},        {"", "0", 0},
    };
    for (const auto& [a, b, want] : cases) EXPECT_EQ(compare_versions(a, b), want) << a << " " << b;
    EXPECT_EQ(app_version_from("0.3.1+77"), "0.3.1");
    EXPECT_EQ(app_version_from(std::nullopt), "0.2.229");
    EXPECT_EQ(app_version_from(""), "0.2.229");
    // This version maps to empty text, for which Updates::newer answers false, as the next test
    // shows.
    EXPECT_EQ(app_version_from("0.1.0"), "");
}

TEST(Updates, OneCheckAtATimeKeepingTheLastRelease) {
    // Holds the callback of the latest fetch; calling it plays the server's answer.
    std::function<void(ApiResult<std::optional<Json>>)> pending;
    int fetches = 0, told = 0;
    Updates u([&](auto done) {
        ++fetches;
        pending = std::move(done);
    });
    u.listen([&] { ++told; });
    u.check();
    EXPECT_TRUE(u.checking());
    u.check();
    // The second check() came while the first was open: no new fetch and no further call to the
    // listener.
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(told, 1);
    pending(Json::parse(R"({"version": "0.2.230"})"));
    EXPECT_FALSE(u.checking());
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(u.newer("0.2.229"));
    EXPECT_FALSE(u.newer("0.2.230+1"));
    EXPECT_FALSE(u.newer(""));
    u.check();
    // A failed check sets the error but keeps the release found before.
    pending(std::unexpected(ApiError::failed("web.test did not answer.")));
    EXPECT_EQ(u.error(), "web.test did not answer.");
    EXPECT_EQ(u.release()->version, "0.2.230");
    u.check();
    // Starting a new check clears the old error at once, before an answer is there.
    EXPECT_FALSE(u.error());
    // The fetch itself succeeds here, but a feed that cannot be read counts as a failed check and
    // again leaves the earlier release in place.
    pending(Json::parse(R"({"version": 2})"));
    EXPECT_TRUE(u.error());
    EXPECT_EQ(u.release()->version, "0.2.230");
}

}  // namespace
}  // namespace bv::app
