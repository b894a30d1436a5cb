#include "bv/media/av.hpp"

#include <gtest/gtest.h>

namespace bv::media {
namespace {

TEST(Av, ErrorsCarryTheCallAndTheLibraryText) {
    EXPECT_TRUE(av_check(0, "x").has_value());
    auto e = av_check(AVERROR(EINVAL), "avcodec_open2");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "avcodec_open2: Invalid argument");
    EXPECT_EQ((AvError{"sws_getContext", 0}).display(), "sws_getContext");
    EXPECT_EQ(find_encoder("no-such-codec").error().display(),
              "avcodec_find_encoder_by_name: Encoder not found");
}

TEST(Av, HandlesOwnWhatTheyAllocate) {
    auto f = make_frame(AV_PIX_FMT_NV12, 64, 32);
    ASSERT_TRUE(f);
    EXPECT_NE((*f)->data[0], nullptr);
    EXPECT_NE((*f)->data[1], nullptr);
    auto codec = find_encoder("libx264");
    ASSERT_TRUE(codec);
    EXPECT_TRUE(make_codec_context(**codec));
    AvDictionary d;
    ASSERT_TRUE(d.set("preset", "ultrafast"));
    ASSERT_TRUE(d.set("g", 30));
    EXPECT_STREQ(d.get("g"), "30");
    AvDictionary moved = std::move(d);
    EXPECT_EQ(moved.count(), 2);
    EXPECT_EQ(d.count(), 0);
}

}  // namespace
}  // namespace bv::media
