/*
 * Checks how X cursor pictures become cursor updates, first on plain pixel arrays and then on a
 * live X server. cursor_from_argb gives nothing for a picture it refuses, CursorHidden for a fully
 * transparent one, and otherwise a CursorShape with straight-alpha RGBA bytes. In the live tests a
 * setter changes the cursor or moves the pointer, and a CursorReader on its own connection reports
 * the result. The caller's SeenCursor carries what was last reported from one capture_shape call
 * to the next, so an unchanged cursor gives no update.
 */
#include "bv/media/cursor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/x_cursor.hpp"
#include "support/x_server.hpp"

namespace bv::media {
namespace {

// Gives an empty vector for no update and for a hidden cursor, so the size check in the test fails
// before any byte is read.
std::vector<std::uint8_t> rgba_of(const std::optional<CursorUpdate>& u) {
    if (!u || !std::holds_alternative<CursorShape>(*u)) return {};
    return std::get<CursorShape>(*u).rgba;
}

// X cursor colours come already multiplied by their alpha, and the conversion divides that out.
// For 0x80402010 alpha is 128: red 64 * 255 / 128 = 127.5 gives 128, green 63.75 gives 64 and blue
// 31.875 gives 32. Alpha 0 must give four zero bytes, with no division by it.
TEST(CursorFromArgb, PremultipliedPixelsBecomeStraightAlpha) {
    struct Case {
        const char* name;
        // Packed with alpha in the top byte, then red, green and blue. The expected bytes below
        // stand in the order R, G, B, A.
        std::uint32_t argb;
        std::vector<std::uint8_t> rgba;
    };
    const Case cases[] = {
        {"opaque", 0xFF112233, {0x11, 0x22, 0x33, 0xFF}},
        // Half alpha: each colour byte is scaled up by 255 / 128, rounded.
        {"half", 0x80402010, {128, 64, 32, 128}},
        {"faint white", 0x01010101, {255, 255, 255, 1}},
        // A colour above its alpha is not premultiplied: it saturates.
        {"broken", 0x10FF0000, {255, 0, 0, 0x10}},
        {"transparent next to an opaque pixel", 0x00FFFFFF, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // An opaque pixel beside it keeps the picture from counting as hidden.
        const std::uint32_t pixels[] = {c.argb, 0xFF000000};
        auto u = cursor_from_argb(2, 1, 0, 0, pixels);
        ASSERT_TRUE(u) << c.name;
        auto rgba = rgba_of(u);
        ASSERT_EQ(rgba.size(), 8u) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4), c.rgba) << c.name;
    }
}

// Sides from 1 to 256 are taken, and the hotspot must lie inside the picture, so 15 is the highest
// for a side of 16. A 16 x 16 picture needs 256 pixels; 255 give nothing rather than a read past
// the end.
TEST(CursorFromArgb, SizeAndHotspotRulesAndTheHiddenCursor) {
    struct Case {
        const char* name;
        std::uint32_t w, h, hx, hy;
        std::size_t pixels;
        // Nothing means no update at all, so the cursor last shown stays as it is, while Hidden is
        // an update that tells the receiver to show none.
        enum { Nothing, Hidden, Shape } want;
    };
    const Case cases[] = {
        {"256 x 256", 256, 256, 255, 255, 256 * 256, Case::Shape},
        {"257 wide", 257, 16, 0, 0, 257 * 16, Case::Nothing},
        {"257 high", 16, 257, 0, 0, 257 * 16, Case::Nothing},
        {"no width", 0, 16, 0, 0, 0, Case::Nothing},
        {"hotspot x at the width", 16, 16, 16, 0, 256, Case::Nothing},
        {"hotspot y at the height", 16, 16, 0, 16, 256, Case::Nothing},
        {"pixels missing", 16, 16, 0, 0, 255, Case::Nothing},
        {"all transparent", 16, 16, 3, 3, 256, Case::Hidden},
    };
    for (const Case& c : cases) {
        // The hidden case keeps its colour bits set with alpha 0, so alpha alone must decide that
        // it is hidden. The others use an opaque grey, which rules out transparency as the reason
        // for a refusal.
        std::vector<std::uint32_t> pixels(c.pixels, c.want == Case::Hidden ? 0x00FFFFFF : 0xFF808080);
        auto u = cursor_from_argb(c.w, c.h, c.hx, c.hy, pixels);
        switch (c.want) {
            case Case::Nothing: EXPECT_FALSE(u) << c.name; break;
            case Case::Hidden: EXPECT_TRUE(u && std::holds_alternative<CursorHidden>(*u)) << c.name; break;
            case Case::Shape:
                ASSERT_TRUE(u && std::holds_alternative<CursorShape>(*u)) << c.name;
                const auto& s = std::get<CursorShape>(*u);
                EXPECT_EQ((std::vector<std::uint32_t>{s.width, s.height, s.hotspot_x, s.hotspot_y}),
                          (std::vector<std::uint32_t>{c.w, c.h, c.hx, c.hy}))
                    << c.name;
                EXPECT_EQ(s.rgba.size(), std::size_t(c.w) * c.h * 4) << c.name;
                break;
        }
    }
}

class CursorOnX : public ::testing::Test {
protected:
    // Declared before the setter, which needs the running server's display.
    testing::XServer server;
    testing::CursorSetter setter{server.display()};

    // The next update the reader gives. A change reaches the reader as an
    // event that may still be on its way, so this asks until one comes.
    static std::optional<CursorUpdate> next_update(CursorReader& reader, SeenCursor& seen) {
        // At most 1000 tries 5 ms apart, about five seconds. A change that never arrives then
        // fails the test instead of hanging it.
        for (int i = 0; i < 1000; ++i) {
            if (auto u = reader.capture_shape(seen)) return u;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    static std::vector<std::uint32_t> solid(int w, int h, std::uint32_t argb) {
        return std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h), argb);
    }
};

// One SeenCursor goes through the whole test. After each update the same reader is asked again and
// must stay silent, because seen already describes that cursor.
TEST_F(CursorOnX, ChangesGiveOneUpdateEachAndTheSameCursorNone) {
    auto reader = CursorReader::open(server.display());
    ASSERT_TRUE(reader) << reader.error().display();
    SeenCursor seen;
    // The server's own cursor at first.
    auto first = reader->capture_shape(seen);
    ASSERT_TRUE(first && std::holds_alternative<CursorShape>(*first));
    // The successful capture has updated seen; the next call depends on that.
    EXPECT_EQ(seen.state, SeenCursor::State::Shown);
    EXPECT_FALSE(reader->capture_shape(seen));

    // Half-transparent blue over 8 x 4, hotspot (2, 1).
    setter.set(8, 4, 2, 1, solid(8, 4, 0x80000080));
    auto shape = next_update(*reader, seen);
    ASSERT_TRUE(shape && std::holds_alternative<CursorShape>(*shape));
    const auto& s = std::get<CursorShape>(*shape);
    EXPECT_EQ((std::vector<int>{s.width, s.height, s.hotspot_x, s.hotspot_y}), (std::vector<int>{8, 4, 2, 1}));
    // The pixel 0x80000080 has blue 128 under alpha 128, so straight blue is 128 * 255 / 128 = 255
    // and alpha stays 128.
    for (std::size_t i = 0; i < s.rgba.size(); i += 4)
        ASSERT_EQ(std::vector<std::uint8_t>(s.rgba.begin() + long(i), s.rgba.begin() + long(i) + 4),
                  (std::vector<std::uint8_t>{0, 0, 255, 128}));
    // Kept to show further down that seen has moved on from this cursor.
    const SeenCursor blue = seen;
    EXPECT_FALSE(reader->capture_shape(seen));

    // A fully transparent cursor is hidden, once.
    setter.set(4, 4, 0, 0, solid(4, 4, 0));
    auto hidden = next_update(*reader, seen);
    ASSERT_TRUE(hidden && std::holds_alternative<CursorHidden>(*hidden));
    EXPECT_EQ(seen.state, SeenCursor::State::Hidden);
    EXPECT_FALSE(reader->capture_shape(seen));

    // A cursor too wide never comes; the one after it does.
    setter.set(257, 2, 0, 0, solid(257, 2, 0xFFFFFFFF));
    // Set at once after the refused one. Whether the reader meets both or just this one, the first
    // update to come out must be this shape, with its hotspot in the last allowed column.
    setter.set(256, 256, 255, 0, solid(256, 256, 0xFF00FF00));
    auto big = next_update(*reader, seen);
    ASSERT_TRUE(big && std::holds_alternative<CursorShape>(*big));
    EXPECT_EQ(std::get<CursorShape>(*big).width, 256);
    EXPECT_EQ(std::get<CursorShape>(*big).hotspot_x, 255);
    EXPECT_NE(seen, blue);

    // A new session's reader, with nothing seen, gets the current cursor.
    auto again = CursorReader::open(server.display());
    ASSERT_TRUE(again);
    // What was seen belongs to the caller and not to the server, so an empty state gets the full
    // shape although the first reader has already reported it.
    SeenCursor fresh;
    EXPECT_EQ(again->capture_shape(fresh), big);
}

// The cursor depends on where the pointer is: red and 4 wide outside the window, blue and 6 wide
// inside it. The window covers 100 to 299 both ways, so (10, 10) is outside and (150, 150) inside.
TEST_F(CursorOnX, TheWindowUnderThePointerGivesItsCursor) {
    setter.set(4, 4, 0, 0, solid(4, 4, 0xFFFF0000));
    setter.window_with_cursor(100, 100, 200, 200, 6, 6, 5, 5, solid(6, 6, 0xFF0000FF));
    // Puts the pointer outside the window before the reader opens, so that the first capture is
    // sure to be the red cursor.
    setter.warp(10, 10);
    auto reader = CursorReader::open(server.display());
    ASSERT_TRUE(reader) << reader.error().display();
    SeenCursor seen;
    auto red = reader->capture_shape(seen);
    ASSERT_TRUE(red && std::holds_alternative<CursorShape>(*red));
    EXPECT_EQ(std::get<CursorShape>(*red).width, 4);

    setter.warp(150, 150);
    auto blue = next_update(*reader, seen);
    ASSERT_TRUE(blue && std::holds_alternative<CursorShape>(*blue));
    EXPECT_EQ(std::get<CursorShape>(*blue).width, 6);
    EXPECT_EQ(std::get<CursorShape>(*blue).hotspot_x, 5);
    EXPECT_EQ((std::vector<std::uint8_t>(std::get<CursorShape>(*blue).rgba.begin(),
                                         std::get<CursorShape>(*blue).rgba.begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 255, 255}));

    setter.warp(10, 10);
    // Only the last cursor counts as seen. Going back to red gives the whole shape again, equal to
    // the first update.
    EXPECT_EQ(next_update(*reader, seen), red);
}

TEST_F(CursorOnX, PositionIsThePointerOnTheRootWindow) {
    auto reader = CursorReader::open(server.display());
    ASSERT_TRUE(reader) << reader.error().display();
    // The last two points are opposite corners of the 1920 x 1080 screen.
    for (auto [x, y] : {std::pair{321, 123}, std::pair{0, 0}, std::pair{1919, 1079}}) {
        setter.warp(x, y);
        // Read once with no retry, unlike a shape: the position is asked for directly, so the warp
        // must have taken effect when the setter returns.
        EXPECT_EQ(reader->position(), (CursorPosition{x, y}));
    }
}

TEST(CursorReaderOpen, NoServerIsAnError) {
    auto reader = CursorReader::open(":59999");
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().display(), "cannot connect to the X server :59999");
}

}  // namespace
}  // namespace bv::media
