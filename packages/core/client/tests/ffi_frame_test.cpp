// The frame of the exported functions through its internal interface, and
// the Screen exports on real Screens.

#include <bv/client/ffi/belvantor_client.h>
#include <bv/client/ffi/frame.hpp>

#include <bv/base/json_reader.hpp>
#include <bv/media/screen.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace bv::client::ffi {
namespace {

// A start export in the frame's steps over a table of names: the document
// {"name": text}; "boom" throws while the entry is being created.
struct Exports {
    IdCounter ids;
    Table<std::string> table;
    int created = 0;

    std::uint64_t start_named(const char* document) {
        return boundary("test_start", std::uint64_t(0), [&]() -> std::uint64_t {
            auto text = text_argument(document);
            if (!text) return 0;
            auto doc = base::parse_document(*text);
            if (!doc) return 0;
            base::FieldReader in(*doc, 1);
            auto name = in.text("name");
            if (!in.finish()) return 0;
            return start(table, ids, [&](runtime::Runtime&) {
                if (name == "boom") throw std::runtime_error("no entry");
                ++created;
                return name;
            });
        });
    }
    // An action on an entry that fails while the table's lock is held.
    std::size_t length_or_throw(std::uint64_t id) {
        return boundary("test_length", std::size_t(0), [&] {
            std::size_t length = 0;
            table.visit(id, [&](std::string& name) {
                if (name == "throws") throw std::logic_error("inside the lock");
                length = name.size();
            });
            return length;
        });
    }
};

TEST(FfiFrame, IdsCountOnlySuccessfulStarts) {
    Exports e;
    EXPECT_EQ(e.start_named(R"({"name":"a"})"), 1u);
    EXPECT_EQ(e.start_named(nullptr), 0u);
    EXPECT_EQ(e.start_named(R"({"name":"b"} {})"), 0u);
    EXPECT_EQ(e.start_named(R"({"name":1})"), 0u);
    EXPECT_EQ(e.start_named(R"({"name":"boom"})"), 0u);
    EXPECT_EQ(e.start_named(R"({"name":"b"})"), 2u);
    EXPECT_EQ(e.start_named(R"({"name":"c"})"), 3u);
    EXPECT_EQ(e.created, 3);
    EXPECT_EQ(e.table.size(), 3u);
    EXPECT_EQ(e.length_or_throw(3), 1u);
    EXPECT_EQ(e.length_or_throw(0), 0u);
    EXPECT_EQ(e.length_or_throw(4), 0u);
}

TEST(FfiFrame, AFailureUnderTheLockGivesTheNeutralValueAndLeavesTheTableUsable) {
    Exports e;
    const auto bad = e.start_named(R"({"name":"throws"})");
    const auto good = e.start_named(R"({"name":"four"})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.length_or_throw(bad), 0u);
    const auto report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report, "belvantor: test_length: internal failure (inside the lock)\n");
    // The same table, locked again from this thread and another.
    EXPECT_EQ(e.length_or_throw(good), 4u);
    std::size_t elsewhere = 0;
    std::thread([&] { elsewhere = e.length_or_throw(good); }).join();
    EXPECT_EQ(elsewhere, 4u);
    EXPECT_TRUE(e.table.remove(bad));
    EXPECT_EQ(e.table.size(), 1u);
    EXPECT_EQ(e.start_named(R"({"name":"x"})"), 3u);
}

TEST(FfiFrame, ARuntimeThatFailsToBuildAnswersZeroAndTheNextStartTriesAgain) {
    Exports e;
    static runtime::Runtime* built = nullptr;
    static int attempts = 0;
    auto flaky = +[]() -> runtime::Runtime& {
        if (++attempts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        if (!built) built = new runtime::Runtime();
        return *built;
    };
    auto start_on = [&](std::string name) {
        return boundary("test_start", std::uint64_t(0), [&] {
            return start(e.table, e.ids, [&](runtime::Runtime&) { return name; }, flaky);
        });
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_on("a"), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(start_on("b"), 1u);
    EXPECT_EQ(attempts, 2);
    delete built;
}

TEST(FfiFrame, ABlockingWaitOnARuntimeThreadFailsInsteadOfWaitingForItself) {
    runtime::Runtime rt;
    auto answer = []() -> runtime::awaitable<int> { co_return 7; };
    EXPECT_EQ(boundary("test_wait", 0, [&] { return wait_outside(rt, answer()); }), 7);
    testing::internal::CaptureStderr();
    const int inside = rt.block_on([&]() -> runtime::awaitable<int> {
        co_return boundary("test_wait", -1, [&] { return wait_outside(rt, answer()); });
    }());
    const auto report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inside, -1);
    EXPECT_EQ(report, "belvantor: test_wait: internal failure (a blocking wait began on a runtime thread)\n");
}

TEST(FfiFrame, TextsInAndOut) {
    EXPECT_FALSE(text_argument(nullptr));
    EXPECT_EQ(text_argument(""), "");
    EXPECT_EQ(text_argument("a\xC3\xA9\xFF" "b"), "a\xC3\xA9\uFFFD" "b");
    char* text = new_text("0.1.0");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "0.1.0");
    free_text(text);
    EXPECT_EQ(new_text(std::string_view("a\0b", 3)), nullptr);
    free_text(nullptr);
}

// ---------------------------------------------------------------------------

BvScreen* handed_out(media::ScreenRef screen) { return reinterpret_cast<BvScreen*>(screen.detach()); }

TEST(ScreenExports, CopyAsksTheSizeThenCopiesOnlyWhenAllFits) {
    auto screen = media::Screen::create();
    auto* out = handed_out(screen);
    std::uint32_t w = 9, h = 9;
    EXPECT_EQ(bv_screen_copy(out, nullptr, 0, &w, &h), 0u);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);

    std::vector<std::uint8_t> picture(3 * 2 * 4);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = std::uint8_t(i + 1);
    const auto expected = picture;
    screen->publish(3, 2, picture);

    std::vector<std::uint8_t> into(expected.size(), 0);
    EXPECT_EQ(bv_screen_copy(out, nullptr, 1000, &w, &h), expected.size());
    EXPECT_EQ(bv_screen_copy(out, into.data(), into.size() - 1, nullptr, nullptr), expected.size());
    EXPECT_EQ(into, std::vector<std::uint8_t>(expected.size(), 0));
    EXPECT_EQ(bv_screen_copy(out, into.data(), into.size(), &w, &h), expected.size());
    EXPECT_EQ(into, expected);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);

    EXPECT_EQ(screen->use_count(), 2);
    bv_screen_release(out);
    EXPECT_EQ(screen->use_count(), 1);
}

TEST(ScreenExports, NotifySetsAndClearsTheFrameCallback) {
    auto screen = media::Screen::create();
    auto* out = handed_out(screen);
    std::atomic<int> calls = 0;
    auto count = [](void* user) { ++*static_cast<std::atomic<int>*>(user); };
    std::vector<std::uint8_t> pixels(4, 255);
    bv_screen_notify(out, count, &calls);
    screen->publish(1, 1, pixels);
    screen->publish(1, 1, pixels);
    EXPECT_EQ(calls, 2);
    bv_screen_notify(out, nullptr, nullptr);
    screen->publish(1, 1, pixels);
    EXPECT_EQ(calls, 2);
    bv_screen_release(out);
}

}  // namespace
}  // namespace bv::client::ffi
