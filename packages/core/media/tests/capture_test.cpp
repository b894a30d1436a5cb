/*
 * Checks the colour converter, the monitor list and the desktop capture against exact pixel
 * values. The converter tests feed BGRA buffers to Nv12Converter and read the planes of an NV12
 * frame directly, where limited-range white is Y 235 and black is Y 16. The Capture tests run an X
 * server of their own: a painter draws on it through one connection, DesktopCapture reads it
 * through another, and acquire_frame names the slot whose frame holds the picture. What is painted
 * before the first acquire is part of that first picture; later pictures need new drawing.
 */
#include "bv/media/capture.hpp"
#include "bv/media/channel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/sws_reference.hpp"
#include "support/x_server.hpp"

namespace bv::media {
namespace {

// One input colour with the limited-range Y, U and V it must give. Alpha must not count: white is
// listed with alpha 0 and with 255, and both expect the same result.
struct ColourCase {
    const char* name;
    std::uint8_t r, g, b, a;
    int y, u, v;
};

TEST(Nv12Converter, GivesBt709LimitedRange) {
    // Red tells BT.709 (Y 63) from the library's default BT.601 (Y 82).
    const ColourCase cases[] = {
        {"white", 255, 255, 255, 0, 235, 128, 128}, {"black", 0, 0, 0, 0, 16, 128, 128},
        {"grey", 128, 128, 128, 0, 126, 128, 128},  {"red", 255, 0, 0, 255, 63, 102, 240},
        {"white with alpha", 255, 255, 255, 255, 235, 128, 128},
    };
    auto conv = Nv12Converter::create(64, 32);
    ASSERT_TRUE(conv) << conv.error().display();
    auto frame = make_frame(AV_PIX_FMT_NV12, 64, 32);
    ASSERT_TRUE(frame);
    for (const ColourCase& c : cases) {
        std::vector<std::uint8_t> bgra;
        // Bytes go in memory order B, G, R, A. Swapping R and B would leave white, black and grey
        // unchanged, so the red case is the one that shows the order.
        for (int i = 0; i < 64 * 32; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, c.a});
        ASSERT_TRUE(conv->convert(bgra.data(), 64 * 4, **frame));
        const AVFrame& f = **frame;
        // First, middle and last rows and columns, so that an error at an edge shows as well as
        // one inside.
        for (int y : {0, 15, 31})
            for (int x : {0, 33, 63}) EXPECT_NEAR(f.data[0][y * f.linesize[0] + x], c.y, 1) << c.name;
        // The chroma plane has half the rows, 16 here, and holds U and V in turn. An even x is
        // therefore a U byte and x + 1 its V; 62 and 63 are the last pair of a 64-byte row.
        for (int y : {0, 15})
            for (int x : {0, 30, 62}) {
                EXPECT_NEAR(f.data[1][y * f.linesize[1] + x], c.u, 1) << c.name;
                EXPECT_NEAR(f.data[1][y * f.linesize[1] + x + 1], c.v, 1) << c.name;
            }
    }
}

TEST(Nv12Converter, AgreesWithLibswscale) {
    // Random colours in 8x8 blocks. The library's chroma filter reaches into
    // neighbouring blocks, so chroma is compared inside the blocks only.
    const int w = 320, h = 96;
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    // The unsigned arithmetic wraps, which makes this a plain hash of the block's column and row:
    // the picture looks random but is the same on each run.
    auto colour = [](int bx, int by) { return std::uint32_t(bx * 2654435761u ^ by * 40503u) * 1664525u + 1013904223u; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Dividing by 8 gives the 64 pixels of a block the same colour.
            std::uint32_t c = colour(x / 8, y / 8);
            std::uint8_t* p = &bgra[(std::size_t(y) * w + std::size_t(x)) * 4];
            p[0] = std::uint8_t(c >> 8);
            p[1] = std::uint8_t(c >> 16);
            p[2] = std::uint8_t(c >> 24);
            p[3] = 0;
        }
    auto ours = make_frame(AV_PIX_FMT_NV12, w, h);
    auto theirs = make_frame(AV_PIX_FMT_NV12, w, h);
    ASSERT_TRUE(ours && theirs);
    ASSERT_TRUE(Nv12Converter::create(w, h)->convert(bgra.data(), w * 4, **ours));
    testing::SwsReference(w, h).convert(bgra.data(), w * 4, **theirs);
    // Each frame is indexed with its own linesize, since the two may be padded differently.
    auto diff = [&](int plane, int x, int y) {
        return std::abs(int((*ours)->data[plane][y * (*ours)->linesize[plane] + x]) -
                        int((*theirs)->data[plane][y * (*theirs)->linesize[plane] + x]));
    };
    int worst_y = 0, worst_uv = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) worst_y = std::max(worst_y, diff(0, x, y));
    // A chroma sample covers 2x2 pixels, so a block has samples at pixel offsets 0, 2, 4 and 6
    // each way. Only 2 and 4 are compared: cx 1 and 2 count, while cx 0 and 3 touch the block's
    // border. That leaves 4 of the 16 samples in each block.
    for (int cy = 0; cy < h / 2; ++cy)
        for (int cx = 0; cx < w / 2; ++cx)
            if ((2 * cx) % 8 == 2 || (2 * cx) % 8 == 4)
                if ((2 * cy) % 8 == 2 || (2 * cy) % 8 == 4)
                    worst_uv = std::max({worst_uv, diff(1, 2 * cx, cy), diff(1, 2 * cx + 1, cy)});
    EXPECT_LE(worst_y, 1);
    EXPECT_LE(worst_uv, 1);
}

// The source buffer holds just the region, so its stride is 10 * 4 bytes and its first pixel lands
// at (20, 8) of the frame. The black picture converted first gives the surroundings a known value.
TEST(Nv12Converter, ARegionGoesToItsPlaceAndLeavesTheRest) {
    const int w = 64, h = 32;
    auto conv = Nv12Converter::create(w, h);
    auto frame = make_frame(AV_PIX_FMT_NV12, w, h);
    ASSERT_TRUE(conv && frame);
    std::vector<std::uint8_t> black(std::size_t(w) * h * 4, 0), white(std::size_t(10) * 6 * 4, 255);
    ASSERT_TRUE(conv->convert(black.data(), w * 4, **frame));
    ASSERT_TRUE(conv->convert_region(white.data(), 10 * 4, **frame, {20, 8, 10, 6}));
    const AVFrame& f = **frame;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The region {20, 8, 10, 6} is x, y, width and height, with the far edges excluded:
            // columns 20 to 29 and rows 8 to 13.
            const bool inside = x >= 20 && x < 30 && y >= 8 && y < 14;
            EXPECT_EQ(f.data[0][y * f.linesize[0] + x], inside ? 235 : 16) << x << "," << y;
        }
    // Chroma row 5 belongs to picture rows 10 and 11, and byte 20 is the U of columns 20 and 21.
    EXPECT_EQ(f.data[1][5 * f.linesize[1] + 20], 128);  // white's chroma, inside
    EXPECT_EQ(f.data[0][0], 16);
    // Odd sides or a region past the picture are refused, the frame unchanged.
    const Nv12Converter::Region refused[] = {{1, 0, 2, 2}, {0, 0, 3, 2}, {60, 0, 6, 2}, {0, 30, 2, 4}, {-2, 0, 2, 2}};
    for (const auto& r : refused) EXPECT_FALSE(conv->convert_region(white.data(), 10 * 4, **frame, r));
    EXPECT_EQ(f.data[0][0], 16);
}

// Both sides must be even because NV12 shares one chroma sample among 2x2 pixels. Zero is even but
// is refused as well.
TEST(Nv12Converter, RefusesOddSizes) {
    EXPECT_EQ(Nv12Converter::create(63, 32).error().display(), "the picture size 63x32 is not even");
    EXPECT_FALSE(Nv12Converter::create(0, 0));
}

// The monitor at (0, 0) comes first even though another lies further left. The two at x 1920 share
// their left edge, so their top decides: -1080 before 0.
TEST(Outputs, OrderIsOriginThenLeftThenTop) {
    std::vector<OutputInfo> o{{{1920, 0, 1920, 1080}},
                              {{-1920, 0, 1920, 1080}},
                              {{0, 0, 1920, 1080}},
                              {{1920, -1080, 1920, 1080}}};
    order_outputs(o);
    std::vector<Rect> want{{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, {1920, -1080, 1920, 1080},
                           {1920, 0, 1920, 1080}};
    ASSERT_EQ(o.size(), want.size());
    for (std::size_t i = 0; i < o.size(); ++i) EXPECT_EQ(o[i].rect, want[i]) << i;
}

TEST(Outputs, RefreshFromTheMode) {
    // The rate is the pixel clock divided by the total pixels of a scan: 148,500,000 / (2200 *
    // 1125) = 60.
    EXPECT_NEAR(mode_refresh_hz(148'500'000, 2200, 1125, false, false), 60.0, 1e-9);
    // Half the clock gives 30 scans a second, and the last flag doubles that to 60.
    EXPECT_NEAR(mode_refresh_hz(74'250'000, 2200, 1125, false, true), 60.0, 1e-9);
    // A mode with no clock, or with zero totals as on the next line, falls back to exactly 60
    // instead of dividing by zero.
    EXPECT_EQ(mode_refresh_hz(0, 2200, 1125, false, false), 60);
    EXPECT_EQ(mode_refresh_hz(1000, 0, 0, false, false), 60);
}

class Capture : public ::testing::Test {
protected:
    // Must be declared before the painter, which connects to its display: members are built in
    // this order and destroyed in reverse.
    testing::XServer server;
    testing::Painter painter{server.display()};

    // Gives the capture a connection of its own, moved into it. The checks are EXPECT because
    // ASSERT returns without a value and cannot stand in a function that returns one.
    DesktopCapture open(unsigned display = 0) {
        auto x = XConnection::open(server.display());
        EXPECT_TRUE(x) << x.error().display();
        auto c = DesktopCapture::open(std::move(*x), display);
        EXPECT_TRUE(c) << c.error().display();
        return std::move(*c);
    }
};

TEST_F(Capture, TheServerIsOneMonitor) {
    auto x = XConnection::open(server.display());
    ASSERT_TRUE(x);
    auto outputs = list_outputs(*x);
    ASSERT_TRUE(outputs) << outputs.error().display();
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ((*outputs)[0].rect, (Rect{0, 0, 1920, 1080}));
    EXPECT_GT((*outputs)[0].refresh_hz, 0);
}

// The added monitor is the right half of the same screen, so the two overlap. Display 1 must give
// a 960-wide picture whose column 0 is screen column 960.
TEST_F(Capture, ASecondMonitorIsListedAndCapturedAtItsPlace) {
    painter.add_monitor("BV-RIGHT", 960, 0, 960, 1080);
    auto x = XConnection::open(server.display());
    ASSERT_TRUE(x);
    auto outputs = list_outputs(*x);
    ASSERT_TRUE(outputs) << outputs.error().display();
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[0].rect, (Rect{0, 0, 1920, 1080}));  // the server lists it second
    EXPECT_EQ((*outputs)[1].rect, (Rect{960, 0, 960, 1080}));
    EXPECT_EQ((*outputs)[1].refresh_hz, 60);  // no output, so no mode

    painter.clear(0x000000);
    painter.fill(1000, 100, 20, 20, 0xffffff);
    DesktopCapture cap = open(1);
    EXPECT_EQ(cap.monitor(), (Rect{960, 0, 960, 1080}));
    EXPECT_EQ(cap.width(), 960u);
    auto p = cap.acquire_frame(10);
    ASSERT_TRUE(p && p->has_value());
    const AVFrame& f = cap.frame((*p)->slot);
    // The square at screen (1000, 100) lies at (40, 100) on this monitor and covers columns 40 to
    // 59. Column 50 is therefore white and column 30 black.
    EXPECT_EQ(f.data[0][110 * f.linesize[0] + 50], 235);
    EXPECT_EQ(f.data[0][110 * f.linesize[0] + 30], 16);
}

// Display numbers start at 0, so with one monitor 1 is already too high.
TEST_F(Capture, DisplayPastTheLastMonitorIsRefused) {
    auto x = XConnection::open(server.display());
    ASSERT_TRUE(x);
    auto c = DesktopCapture::open(std::move(*x), 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "no such monitor on this X screen");
}

TEST_F(Capture, PicturesComeOnlyWhenDrawnAndShowTheScreen) {
    painter.clear(0x000000);
    painter.fill(100, 200, 300, 100, 0xffffff);
    DesktopCapture cap = open();
    EXPECT_EQ(cap.width(), 1920u);
    EXPECT_EQ(cap.height(), 1080u);
    EXPECT_EQ(cap.monitor(), (Rect{0, 0, 1920, 1080}));

    // The first acquire always gives a picture, even of a still screen.
    auto first = cap.acquire_frame(10);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->has_value());
    const AVFrame& f = cap.frame((*first)->slot);
    EXPECT_EQ(f.data[0][250 * f.linesize[0] + 200], 235);
    EXPECT_EQ(f.data[0][250 * f.linesize[0] + 50], 16);

    // Nothing was drawn, so the wait runs out. That is a success holding no picture, which callers
    // must tell apart from an error.
    auto still = cap.acquire_frame(10);
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value());

    painter.fill(1000, 500, 10, 10, 0xffffff);
    auto drawn = cap.acquire_frame(1000);
    ASSERT_TRUE(drawn);
    ASSERT_TRUE(drawn->has_value());
    const AVFrame& g = cap.frame((*drawn)->slot);
    EXPECT_EQ(g.data[0][505 * g.linesize[0] + 1005], 235);
    // Only the order of the times is checked; equal ones are allowed.
    EXPECT_GE((*drawn)->present_time, (*first)->present_time);
}

TEST_F(Capture, AReadableWakeDescriptorEndsTheWaitForDrawing) {
    DesktopCapture cap = open();
    auto first = cap.acquire_frame(10);
    ASSERT_TRUE(first && first->has_value());
    auto [tx, rx] = Channel<int>::make();
    // Arming must come before the send: a send to a receiver that is not armed leaves the
    // descriptor unreadable, and the acquire would not be woken.
    ASSERT_TRUE(rx.arm_wake());
    ASSERT_TRUE(tx.send(4));
    // Without the wake this would wait out the whole hour.
    auto woken = cap.acquire_frame(3'600'000, rx.wake_fd());
    ASSERT_TRUE(woken) << woken.error().display();
    EXPECT_FALSE(woken->has_value());
    // Resets the descriptor. If it stayed readable, the next acquire could end at once without a
    // picture.
    rx.disarm_wake();
    // Drawing is still seen after it.
    painter.fill(40, 40, 8, 8, 0xffffff);
    auto drawn = cap.acquire_frame(3'600'000, rx.wake_fd());
    ASSERT_TRUE(drawn && drawn->has_value());
}

TEST_F(Capture, APictureOfAPartKeepsTheRestOfTheLastOne) {
    painter.clear(0x000000);
    painter.fill(1500, 900, 40, 40, 0xffffff);
    DesktopCapture cap = open();
    // Takes the full first picture, so that the next one has just the new square to bring in.
    ASSERT_TRUE(cap.acquire_frame(10));
    // An odd place: the box grows to even lines and columns.
    painter.fill(101, 51, 7, 5, 0xffffff);
    auto p = cap.acquire_frame(1000);
    ASSERT_TRUE(p && p->has_value());
    const AVFrame& f = cap.frame((*p)->slot);
    EXPECT_EQ(f.data[0][53 * f.linesize[0] + 104], 235);  // the new square
    // The square covers columns 101 to 107 and its box starts at 100, so this pixel is converted
    // again but must stay black.
    EXPECT_EQ(f.data[0][53 * f.linesize[0] + 100], 16);   // beside it
    EXPECT_EQ(f.data[0][920 * f.linesize[0] + 1520], 235);  // the old square, kept
    EXPECT_EQ(f.data[0][10 * f.linesize[0] + 10], 16);
}

// Slots are used in turn, eight in all, so a frame got from cap.frame is overwritten when the
// eighth picture after it arrives.
TEST_F(Capture, TheNinthPictureReusesTheFirstSlot) {
    DesktopCapture cap = open();
    std::vector<unsigned> slots;
    for (int i = 0; i < 9; ++i) {
        // The first picture needs no drawing. Each later square has its own place, so every turn
        // changes the screen.
        if (i > 0) painter.fill(10 * i, 10, 5, 5, 0xff00ff);
        auto p = cap.acquire_frame(1000);
        ASSERT_TRUE(p && p->has_value()) << i;
        slots.push_back((*p)->slot);
    }
    EXPECT_EQ(slots, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
}

// The message repeats the display name that was asked for.
TEST(CaptureErrors, NoServer) {
    auto x = XConnection::open(":4095");
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().display(), "cannot connect to the X server :4095");
}

}  // namespace
}  // namespace bv::media
