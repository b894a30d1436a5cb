#include "bv/media/av.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

TEST(AvLogSink, TakesWarningsAndWorseWholeFromAnyThreadAndNothingOnceGone) {
    Lines got;
    {
        AvLogSink sink([&](std::string_view line) { got.add(line); });
        av_log(nullptr, AV_LOG_INFO, "chatter\n");
        av_log(nullptr, AV_LOG_WARNING, "in %s ", "two");
        av_log(nullptr, AV_LOG_WARNING, "pieces\n");
        av_log(nullptr, AV_LOG_ERROR, "broken %d\n", 7);
        EXPECT_EQ(got.taken(), (std::vector<std::string>{"in two pieces", "broken 7"}));

        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i) av_log(nullptr, AV_LOG_WARNING, "thread %d line %d\n", t, i);
            });
        for (auto& t : threads) t.join();
        const auto lines = got.taken();
        EXPECT_EQ(lines.size(), 200u);
        for (const auto& line : lines) EXPECT_TRUE(line.starts_with("thread ")) << line;

        // The newest sink takes them while it lives.
        Lines inner;
        {
            AvLogSink newer([&](std::string_view line) { inner.add(line); });
            av_log(nullptr, AV_LOG_WARNING, "to the newer\n");
        }
        av_log(nullptr, AV_LOG_WARNING, "back again\n");
        EXPECT_EQ(inner.taken(), std::vector<std::string>{"to the newer"});
        EXPECT_EQ(got.taken(), std::vector<std::string>{"back again"});
    }
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    av_log(nullptr, AV_LOG_ERROR, "after the sink\n");
    av_log_set_level(level);
    EXPECT_TRUE(got.taken().empty());
}

TEST(AvLogSink, TakesTheEncodersOwnComplaints) {
    Lines got;
    AvLogSink sink([&](std::string_view line) { got.add(line); });
    auto codec = find_encoder("libx264");
    ASSERT_TRUE(codec);
    auto context = make_codec_context(**codec);
    ASSERT_TRUE(context);
    (*context)->width = 64;
    (*context)->height = 64;
    (*context)->pix_fmt = AV_PIX_FMT_YUV420P;
    (*context)->time_base = AVRational{1, 30};
    AvDictionary options;
    ASSERT_TRUE(options.set("x264-params", "no-such-option=1"));
    // libavcodec tells of the option it could not pass on, whether or not
    // it opens the encoder then.
    (void)avcodec_open2(context->get(), *codec, options.out());
    const auto lines = got.taken();
    ASSERT_FALSE(lines.empty());
    bool named = false;
    for (const auto& line : lines) named = named || line.find("no-such-option") != std::string::npos;
    EXPECT_TRUE(named) << lines.front();
}

}  // namespace
}  // namespace bv::media
