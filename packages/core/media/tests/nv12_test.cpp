/*
 * Checks the conversion of NV12 and planar YUV pictures to RGBA against a plain formula that works
 * on one pixel at a time. Known colours pin the formula down, random pictures compare both layouts
 * with it at many widths, and tables of sizes settle what is converted, rounded down or refused. A
 * conversion that is refused must leave the output buffer as it was.
 */
#include <bv/media/nv12.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace bv::media {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// The conversion as written down, one pixel at a time.
Pixel reference(int y, int u, int v) {
    // The factors are fixed-point numbers with 8 fraction bits. 4640 is 298 * 16 - 128: it removes
    // the black level of 16 and adds half a unit for rounding. With neutral chroma, y = 126 gives
    // 298 * 126 - 4640 = 32908, and shifted right by 8 that is 128.
    const int d = u - 128, e = v - 128;
    // The clamp comes after the shift, since sums can leave the byte range on both sides: y = 0
    // gives -4640, which shifts to -19 and becomes 0.
    auto c = [](int x) { return std::uint8_t(std::clamp(x >> 8, 0, 255)); };
    return {c(298 * y + 459 * e - 4640), c(298 * y - 55 * d - 136 * e - 4640), c(298 * y + 541 * d - 4640), 255};
}

// A 2 x 2 NV12 picture of one colour.
std::vector<std::uint8_t> flat(std::uint8_t y, std::uint8_t u, std::uint8_t v) { return {y, y, y, y, u, v}; }

TEST(Nv12, KnownColours) {
    struct Case {
        std::uint8_t y, u, v;
        Pixel rgba;
    };
    // Where the wanted colour is taken from the formula, the case covers clamping with strong
    // chroma. The red comes out as (255, 1, 0).
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0, 255}},        // black
        {235, 128, 128, {255, 255, 255, 255}},  // white
        {0, 128, 128, {0, 0, 0, 255}},          // below black clamps
        {255, 128, 128, {255, 255, 255, 255}},  // above white clamps
        {126, 128, 128, {128, 128, 128, 255}},  // mid grey
        {63, 102, 240, reference(63, 102, 240)},  // BT.709 red
        {255, 0, 255, reference(255, 0, 255)},    // extremes of the chroma
        {0, 255, 0, reference(0, 255, 0)},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rgba;
        ASSERT_TRUE(nv12_to_rgba(flat(c.y, c.u, c.v), 2, 2, 2, 2, rgba));
        ASSERT_EQ(rgba.size(), 16u);
        // All four pixels share the one chroma pair, so they must be equal.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ((Pixel{rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]}), c.rgba)
                << int(c.y) << " " << int(c.u) << " " << int(c.v);
    }
}

// Random pictures of many widths (vector bodies and their tails) against
// the pixel-at-a-time form, in both layouts.
TEST(Nv12, EveryPixelMatchesTheFormulaInBothLayouts) {
    // The fixed seed gives the same pictures on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::uint32_t width : {2u, 4u, 6u, 14u, 30u, 34u, 66u, 130u, 1367u}) {
        // Stride and rows are larger than the picture. The padding holds random bytes too, so
        // reading it by mistake changes the result.
        const std::uint32_t height = 6, stride = width + 10, rows = height + 2;
        std::vector<std::uint8_t> nv12(std::size_t(stride) * (rows + height / 2));
        for (auto& b : nv12) b = std::uint8_t(random());
        // For width 1367 the stride is 1377 and this rounds down to 688, while the interleaved
        // chroma lines stay 1377 bytes apart.
        const std::uint32_t cw = stride / 2;
        std::vector<std::uint8_t> y(nv12.begin(), nv12.begin() + std::ptrdiff_t(stride) * rows);
        std::vector<std::uint8_t> u(std::size_t(cw) * height / 2), v(u.size());
        // The chroma starts after all stored rows, not after the visible height.
        const auto* uv = nv12.data() + std::size_t(stride) * rows;
        for (std::uint32_t row = 0; row < height / 2; ++row)
            for (std::uint32_t i = 0; i < cw; ++i) {
                // Splits the interleaved pairs, U at even and V at odd bytes, so both layouts
                // describe the same picture.
                u[row * cw + i] = uv[row * stride + 2 * i];
                v[row * cw + i] = uv[row * stride + 2 * i + 1];
            }

        std::vector<std::uint8_t> interleaved, planar;
        ASSERT_TRUE(nv12_to_rgba(nv12, stride, rows, width, height, interleaved));
        ASSERT_TRUE(yuv420p_to_rgba(PlanarYuv{y, u, v, stride, cw, rows}, width, height, planar));
        // Chroma covers two columns, so an odd last column is dropped: 1367 becomes 1366.
        const std::uint32_t w = width & ~1u;
        ASSERT_EQ(interleaved.size(), std::size_t(w) * height * 4);
        // With both outputs equal, checking one of them against the formula is enough.
        EXPECT_EQ(planar, interleaved);
        for (std::uint32_t row = 0; row < height; ++row)
            for (std::uint32_t x = 0; x < w; ++x) {
                const auto c = std::size_t(row / 2) * stride + (x & ~1u);
                const auto want = reference(nv12[row * stride + x], uv[c], uv[c + 1]);
                const auto* got = &interleaved[(std::size_t(row) * w + x) * 4];
                // Stops at the first wrong pixel instead of reporting thousands.
                ASSERT_EQ((Pixel{got[0], got[1], got[2], got[3]}), want) << width << " " << row << " " << x;
            }
    }
}

TEST(Nv12, SizesAndLengthsThatDoNotFit) {
    struct Case {
        const char* what;
        std::size_t length;
        std::uint32_t stride, rows, width, height;
        bool converts;
        std::size_t out;  // bytes of RGBA when converted
    };
    // All 1088 luma rows are stored, but only the 540 chroma rows that a height of 1080 needs. One
    // byte less must be refused.
    const std::size_t full_hd = 1920 * (1088 + 540);
    const Case cases[] = {
        {"1080 picture in 1088 rows", full_hd, 1920, 1088, 1920, 1080, true, 1920 * 1080 * 4},
        {"one byte short", full_hd - 1, 1920, 1088, 1920, 1080, false, 0},
        {"odd width rounds down", 1376 * (8 + 4), 1376, 8, 1367, 8, true, 1366 * 8 * 4},
        {"odd height rounds down", 4 * (8 + 3), 4, 8, 4, 7, true, 4 * 6 * 4},
        {"width above stride", 4 * 6, 4, 4, 6, 4, false, 0},
        {"width of one", 4 * 6, 4, 4, 1, 4, false, 0},
        {"height above rows", 4 * 9, 4, 4, 4, 6, false, 0},
        {"height of one", 4 * 6, 4, 4, 4, 1, false, 0},
        {"nothing at all", 0, 4, 4, 4, 4, false, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> nv12(c.length, 16);
        // Three bytes of 9 cannot be mistaken for a converted picture, so they show whether a
        // refused call touched the buffer.
        std::vector<std::uint8_t> rgba(3, 9);
        EXPECT_EQ(nv12_to_rgba(nv12, c.stride, c.rows, c.width, c.height, rgba), c.converts) << c.what;
        if (c.converts)
            EXPECT_EQ(rgba.size(), c.out) << c.what;
        else
            EXPECT_EQ(rgba, std::vector<std::uint8_t>(3, 9)) << c.what;
    }
}

TEST(Nv12, PlanarPlanesThatDoNotFit) {
    // A 4 x 4 picture needs 16 luma bytes and 2 * 2 = 4 bytes in each chroma plane, so 3 is one
    // too few.
    const std::vector<std::uint8_t> y(4 * 4, 16), c(2 * 2, 128), short_c(3, 128);
    struct Case {
        const char* what;
        PlanarYuv picture;
        bool converts;
    };
    const Case cases[] = {
        {"fits", {y, c, c, 4, 2, 4}, true},
        {"short U", {y, short_c, c, 4, 2, 4}, false},
        {"short V", {y, c, short_c, 4, 2, 4}, false},
        {"short Y", {std::span(y).first(15), c, c, 4, 2, 4}, false},
        {"chroma stride below half the width", {y, c, c, 4, 1, 4}, false},
    };
    for (const auto& k : cases) {
        std::vector<std::uint8_t> rgba;
        EXPECT_EQ(yuv420p_to_rgba(k.picture, 4, 4, rgba), k.converts) << k.what;
    }
}

TEST(Nv12, TheOutputBufferIsResizedToThePicture) {
    // Starts with an empty buffer, one of exactly the 16 bytes needed and one that has to shrink.
    for (std::size_t before : {0u, 16u, 1000u}) {
        std::vector<std::uint8_t> rgba(before, 1);
        ASSERT_TRUE(nv12_to_rgba(flat(16, 128, 128), 2, 2, 2, 2, rgba));
        EXPECT_EQ(rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
    }
}

}  // namespace
}  // namespace bv::media
