/*
 * Checks that H.264 frames become RGBA pictures one for one, and that empty, damaged or impossible
 * input is handled without a false picture. A TestEncoder turns generated desktop pictures into
 * frames, decode_sample gives the decoded pictures of one frame, and read_decoded_frame converts
 * one to RGBA and returns its size. The decoder keeps its reference pictures between calls, so
 * frames must reach it in coding order, starting with a key frame. The last test skips decoding
 * and hands the reader frames built by hand.
 */
#include <bv/media/h264_decoder.hpp>

#include "support/h264_test_stream.hpp"

#include <gtest/gtest.h>

namespace bv::media {
namespace {

using testing::desktop_picture;
using testing::psnr;
using testing::TestEncoder;

constexpr int width = 320, height = 240;

// Made for 1920 x 1080, yet most tests feed it 320 x 240: the size of a picture comes from the
// stream. It aborts on failure because an ASSERT cannot be used in a function that returns a
// value.
H264Decoder decoder() {
    auto made = create_h264_decoder(1920, 1080);
    if (!made) std::abort();
    return std::move(*made);
}

// The picture of one decoded frame, which must give exactly one.
std::vector<std::uint8_t> decode_one(H264Decoder& d, const std::vector<std::uint8_t>& frame, PictureSize& size) {
    auto pictures = decode_sample(d, frame, 0);
    EXPECT_TRUE(pictures) << (pictures ? "" : pictures.error().text);
    // No picture and several pictures both count as failures. The caller then gets an empty
    // vector, and size keeps its old value.
    if (!pictures || pictures->size() != 1) {
        ADD_FAILURE() << "pictures: " << (pictures ? pictures->size() : 0);
        return {};
    }
    std::vector<std::uint8_t> rgba;
    auto read = read_decoded_frame(*pictures->front(), rgba);
    EXPECT_TRUE(read);
    if (read) size = *read;
    return rgba;
}

// Each frame must give its picture in the same call, with none held back for a later one. Forty
// frames through one decoder also show that errors do not add up: each must stay within 35 dB of
// its source.
TEST(H264Decoder, EachFrameGivesItsPictureAtOnceCloseToTheSource) {
    TestEncoder encoder(width, height);
    auto d = decoder();
    for (int i = 0; i < 40; ++i) {
        const auto source = desktop_picture(width, height, i);
        PictureSize size;
        const auto rgba = decode_one(d, encoder.encode(source).data, size);
        EXPECT_EQ(size, (PictureSize{width, height}));
        EXPECT_GE(psnr(rgba, source), 35) << i;
    }
}

// A 1080-row picture is coded as 1088 rows and cropped.
TEST(H264Decoder, ACroppedPictureIsPublishedAtItsVisibleSize) {
    TestEncoder encoder(1920, 1080);
    auto d = decoder();
    PictureSize size;
    const auto source = desktop_picture(1920, 1080, 0);
    const auto rgba = decode_one(d, encoder.encode(source).data, size);
    EXPECT_EQ(size, (PictureSize{1920, 1080}));
    // The comparison also shows that the rows come from the right place: the 8 extra coded rows
    // must not shift the picture.
    EXPECT_GE(psnr(rgba, source), 35);
}

TEST(H264Decoder, FramesThatDecodeToNothing) {
    TestEncoder encoder(width, height);
    auto d = decoder();
    // No bytes is a success with no pictures, not an error.
    auto empty = decode_sample(d, {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A frame that needs an earlier picture, with the parameter sets of the
    // key frame it follows: decodable, but nothing to show until a key frame.
    const auto key = encoder.encode(desktop_picture(width, height, 0)).data;
    std::vector<std::uint8_t> sets;
    // Looks for start codes, the bytes 0, 0, 1. With a four-byte code the scan matches one byte
    // later, and the extra zero ends up at the tail of the unit before, where the format allows
    // it.
    for (std::size_t i = 0; i + 4 < key.size(); ++i) {
        if (key[i] != 0 || key[i + 1] != 0 || key[i + 2] != 1) continue;
        // The low five bits of the byte after the start code are the unit type: 7 is a sequence
        // parameter set and 8 a picture parameter set.
        const int type = key[i + 3] & 0x1f;
        std::size_t end = i + 3;
        while (end + 3 < key.size() && !(key[end] == 0 && key[end + 1] == 0 && key[end + 2] == 1)) ++end;
        // No further start code was found, so the unit runs to the end of the data.
        if (end + 3 >= key.size()) end = key.size();
        if (type == 7 || type == 8) sets.insert(sets.end(), key.begin() + std::ptrdiff_t(i), key.begin() + std::ptrdiff_t(end));
    }
    ASSERT_FALSE(sets.empty());
    // The second picture from the same encoder, so it refers to the first, which this decoder
    // never gets.
    const auto delta = encoder.encode(desktop_picture(width, height, 1));
    ASSERT_FALSE(delta.key_frame);
    // The parameter sets must come first, since the frame cannot be parsed without them.
    sets.insert(sets.end(), delta.data.begin(), delta.data.end());
    auto only_sets = decode_sample(d, sets, 0);
    ASSERT_TRUE(only_sets) << only_sets.error().text;
    EXPECT_TRUE(only_sets->empty());
}

// A damaged frame is an error, not a concealed picture; the next key frame
// decodes again.
TEST(H264Decoder, ADamagedFrameFailsAndTheNextKeyFrameDecodes) {
    TestEncoder encoder(width, height);
    auto d = decoder();
    PictureSize size;
    (void)decode_one(d, encoder.encode(desktop_picture(width, height, 0)).data, size);
    // The decoder has the picture this frame refers to, so the damage is the one reason left for
    // it to fail.
    auto damaged = encoder.encode(desktop_picture(width, height, 1)).data;
    // Starts a third of the way in, which spares the headers at the front, and changes every
    // seventh byte from there. XOR with a nonzero value is sure to alter a byte.
    for (std::size_t i = damaged.size() / 3; i < damaged.size(); i += 7) damaged[i] ^= 0x5a;
    EXPECT_FALSE(decode_sample(d, damaged, 0));

    // The second argument asks for a key frame. The same decoder goes on with it, without being
    // reset after the error.
    const auto key = encoder.encode(desktop_picture(width, height, 2), true);
    ASSERT_TRUE(key.key_frame);
    const auto rgba = decode_one(d, key.data, size);
    EXPECT_GE(psnr(rgba, desktop_picture(width, height, 2)), 35);
}

// Pictures made by hand, as the decoder might hand them out.
TEST(H264Decoder, ReadingPicturesOfOddPaddedAndShortSizes) {
    // Odd sides are rounded down to even, because a chroma sample covers two rows and columns:
    // 1367 becomes 1366 and 7 becomes 6. A size larger than the planes must be refused before a
    // pixel is read beyond them.
    struct Case {
        const char* what;
        AVPixelFormat format;
        int alloc_width, alloc_height;  // the planes
        int width, height;              // what the picture says
        std::optional<PictureSize> published;
    };
    const Case cases[] = {
        {"1080 visible rows of 1088", AV_PIX_FMT_YUV420P, 1920, 1088, 1920, 1080, PictureSize{1920, 1080}},
        {"odd width", AV_PIX_FMT_YUV420P, 1368, 8, 1367, 8, PictureSize{1366, 8}},
        {"odd height", AV_PIX_FMT_YUVJ420P, 8, 8, 8, 7, PictureSize{8, 6}},
        {"taller than its planes", AV_PIX_FMT_YUV420P, 64, 64, 64, 1088, std::nullopt},
        {"wider than its planes", AV_PIX_FMT_YUV420P, 64, 64, 4096, 64, std::nullopt},
        {"not 4:2:0", AV_PIX_FMT_YUV444P, 64, 64, 64, 64, std::nullopt},
    };
    for (const auto& c : cases) {
        auto picture = testing::need(make_frame(c.format, c.alloc_width, c.alloc_height), "frame");
        // Fills whole planes, padding included. The chroma planes have half the rows in 4:2:0 but
        // all of them in 4:4:4.
        for (int p = 0; p < 3; ++p)
            std::memset(picture->data[p], p == 0 ? 16 : 128,
                        std::size_t(picture->linesize[p]) *
                            std::size_t(p == 0 || c.format == AV_PIX_FMT_YUV444P ? c.alloc_height : c.alloc_height / 2));
        // Changed after the planes were allocated, so the picture can claim a size that its planes
        // do not have, such as 1088 rows over 64.
        picture->width = c.width;
        picture->height = c.height;
        // Five bytes of 7 show what happens to the output: success must replace them, and failure
        // must leave them alone.
        std::vector<std::uint8_t> rgba(5, 7);
        auto read = read_decoded_frame(*picture, rgba);
        if (c.published) {
            ASSERT_TRUE(read) << c.what << ": " << read.error().text;
            EXPECT_EQ(*read, *c.published) << c.what;
            EXPECT_EQ(rgba.size(), std::size_t(c.published->width) * c.published->height * 4) << c.what;
            // Y 16 with neutral chroma is black in limited range; the YUVJ420P case expects the
            // same result.
            EXPECT_EQ(rgba[0], 0) << c.what;  // black
            EXPECT_EQ(rgba[3], 255) << c.what;
        } else {
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(rgba, std::vector<std::uint8_t>(5, 7)) << c.what;
            // The 4:4:4 picture is large enough and fails for its format, so the size message is
            // not expected there.
            if (c.format != AV_PIX_FMT_YUV444P) {
                EXPECT_EQ(read.error().text, frame_too_small_text) << c.what;
            }
        }
    }
}

}  // namespace
}  // namespace bv::media
