/*
 * Checks the H.264 encoder's settings arithmetic and then its real output. The pure functions turn
 * text, bitrates and key-frame seconds into settings; the other tests push NV12 frames through an
 * EncoderRun and wait for as many outputs as went in. Encoding goes on in another thread, so a
 * frame must not be drawn into again once it is submitted. Sample times and durations count 100 ns
 * units, 10,000,000 to the second.
 */
#include "bv/media/encoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/encoder_run.hpp"
#include "support/stream_check.hpp"

namespace bv::media {
namespace {

// The text must match exactly: other case, a trailing space, an empty or an unknown word all give
// the same mode as no text.
TEST(Encoder, RateControlFromTheEnvironmentText) {
    const std::pair<std::optional<std::string>, RateControl> cases[] = {
        {std::nullopt, RateControl::PeakConstrained}, {"cbr", RateControl::ConstantBitrate},
        {"vbr", RateControl::Unconstrained},          {"CBR", RateControl::PeakConstrained},
        {"cbr ", RateControl::PeakConstrained},       {"", RateControl::PeakConstrained},
        {"abr", RateControl::PeakConstrained},
    };
    for (const auto& [text, want] : cases) {
        // A view into the string in cases, which outlives the loop.
        std::optional<std::string_view> v;
        if (text) v = *text;
        EXPECT_EQ(rate_control_from(v), want) << (text ? *text : "(unset)");
    }
}

TEST(Encoder, RateSettingsKeepABufferOfAtMostHalfASecond) {
    // The numbers are mean rate, peak rate and buffer in bits. A constant rate gets a quarter
    // second of buffer, 2,000,000 at 8 Mbit/s, and the other modes half a second. The
    // unconstrained mode also gets a peak of 1.2 times the mean, 9,600,000.
    EXPECT_EQ(rate_settings(RateControl::ConstantBitrate, 8'000'000, 60), (RateSettings{8'000'000, 8'000'000, 2'000'000}));
    EXPECT_EQ(rate_settings(RateControl::PeakConstrained, 8'000'000, 60), (RateSettings{8'000'000, 8'000'000, 4'000'000}));
    EXPECT_EQ(rate_settings(RateControl::Unconstrained, 8'000'000, 60), (RateSettings{8'000'000, 9'600'000, 4'000'000}));
    // Never below two frames' worth.
    EXPECT_EQ(rate_settings(RateControl::ConstantBitrate, 100'000, 1), (RateSettings{100'000, 100'000, 200'000}));
}

TEST(Encoder, BitrateRequestsHaveALowerLimitAndTheDebugLineShowsTheRequest) {
    // Requests are in kbit/s and the result in bit/s. 50 is raised to the lower limit of 100,000,
    // which 100 meets exactly.
    EXPECT_EQ(requested_bits_per_second(50), 100'000u);
    EXPECT_EQ(requested_bits_per_second(100), 100'000u);
    EXPECT_EQ(requested_bits_per_second(8000), 8'000'000u);
    // In order: width, height, frames per second, kbit/s and seconds between key frames.
    EncoderSettings s{128, 96, 60, 500, 10};
    s.debug_bitrate = true;
    testing::EncoderRun run(s);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(run.encoder().set_bitrate(50));
    // The line may still sit in the stdio buffer and has to be written out before the captured
    // text is read.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "set_bitrate 50: modifiable true, result ok\n");
}

TEST(Encoder, KeyFramesEveryGop) {
    const struct {
        // The GOP is frames per second times seconds. Zero seconds counts as one, so 60 and 0 give
        // 60, and a rate of zero still gives a GOP of 1.
        std::uint32_t fps, secs, gop;
    } cases[] = {{60, 0, 60}, {60, 10, 600}, {10, 0, 10}, {10, 2, 20}, {0, 1, 1}};
    for (const auto& c : cases) EXPECT_EQ(gop_size(c.fps, c.secs), c.gop) << c.fps << " " << c.secs;

    // A still picture: every key frame comes from the GOP alone.
    for (std::uint32_t secs : {0u, 2u}) {
        testing::EncoderRun run({128, 96, 10, 500, secs});
        auto f = make_frame(AV_PIX_FMT_NV12, 128, 96);
        ASSERT_TRUE(f);
        testing::moving_picture(**f, 0);
        // The same frame can go in each time because it was drawn once, before the loop. At 10
        // frames a second each lasts 1,000,000 units.
        for (int i = 0; i < 41; ++i) run.submit(**f, i * 1'000'000, 1'000'000);
        const auto& out = run.wait_outputs(41);
        for (int i = 0; i < 41; ++i) {
            // With 0 seconds the GOP is 10 and frames 0, 10, 20, 30 and 40 are key frames; with 2
            // seconds it is 20, giving 0, 20 and 40. The 41st frame is there to reach that last
            // one.
            bool want = i % int(gop_size(10, secs)) == 0;
            EXPECT_EQ(out[i].key_frame, want) << "secs " << secs << " frame " << i;
            // The flag alone is not enough: the bytes must really contain an IDR picture.
            EXPECT_EQ(testing::has_idr(out[i].data), want) << "secs " << secs << " frame " << i;
            EXPECT_EQ(out[i].sample_time, i * 1'000'000);
        }
    }
}

TEST(Encoder, EveryLowLatencySettingIsTaken) {
    testing::EncoderRun run({128, 96, 60, 500, 10});
    EXPECT_TRUE(run.refused().empty());
    EXPECT_NE(run.encoder().name().find("264"), std::string::npos);
}

// The GOP here is 600 frames, so among 12 only the first would be a key frame by itself. The
// request made before frame 7 is submitted must act on that very frame.
TEST(Encoder, KeyFrameRequestGivesAnIdrFrameNext) {
    testing::EncoderRun run({320, 240, 60, 1000, 10});
    for (int i = 0; i < 12; ++i) {
        if (i == 7) run.encoder().force_key_frame();
        // A frame of its own for each picture: the encoder's thread may
        // still hold the last one, which drawing into it again would copy
        // out from under it.
        auto f = make_frame(AV_PIX_FMT_NV12, 320, 240);
        ASSERT_TRUE(f);
        testing::moving_picture(**f, i);
        run.submit(**f, i * 166'666, 166'666);
    }
    const auto& out = run.wait_outputs(12);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(out[i].key_frame, i == 0 || i == 7) << i;
        EXPECT_EQ(testing::has_idr(out[i].data), i == 0 || i == 7) << i;
    }
    // Every output decodes.
    testing::Decoder d;
    // One decoder takes the outputs in order, since frames between key frames build on earlier
    // ones.
    for (const auto& o : out) EXPECT_TRUE(d.decode(o.data));
}

// Credits are a count, not a gate: encode still takes frames at zero. The count is unsigned, so it
// has to stop there; going below would wrap to a huge number.
TEST(Encoder, WithoutACreditItStillSubmitsAndTheCreditsStayAtZero) {
    testing::EncoderRun run({128, 96, 60, 500, 10});
    auto f = make_frame(AV_PIX_FMT_NV12, 128, 96);
    ASSERT_TRUE(f);
    testing::moving_picture(**f, 0);
    ASSERT_TRUE(run.encoder().encode(**f, 0, 166'666));
    ASSERT_TRUE(run.encoder().encode(**f, 166'666, 166'666));
    EXPECT_EQ(run.encoder().input_credits(), 0u);
    EXPECT_EQ(run.wait_outputs(2).size(), 2u);
}

// The rate in kbit/s of the outputs whose sample times lie in [from, to).
double rate_kbps(const std::vector<EncodedFrame>& out, std::int64_t from, std::int64_t to) {
    std::size_t bytes = 0;
    for (const auto& o : out)
        if (o.sample_time >= from && o.sample_time < to) bytes += o.data.size();
    // Bytes to bits, units to seconds, then to kbit: 1,000,000 bytes over 10,000,000 units are
    // 8000 kbit/s. The range must not be empty.
    return double(bytes) * 8 / (double(to - from) / 1e7) / 1000;
}

TEST(Encoder, ABitrateChangeHoldsWithinASecond) {
    for (RateControl mode : {RateControl::PeakConstrained, RateControl::ConstantBitrate, RateControl::Unconstrained}) {
        // With 10 seconds between key frames, 240 frames hold no regular key frame after the
        // first, so none distorts the windows measured below.
        testing::EncoderRun run({1920, 1080, 60, 8000, 10, mode});
        const std::int64_t tick = 10'000'000 / 60;
        const int change = 120, frames = 240;  // 2 s at 8000, then 2 s
        for (int i = 0; i < frames; ++i) {
            if (i == change) {
                ASSERT_TRUE(run.encoder().set_bitrate(1000));
            }
            // A frame of its own for each picture (see above).
            auto f = make_frame(AV_PIX_FMT_NV12, 1920, 1080);
            ASSERT_TRUE(f);
            testing::moving_picture(**f, i);
            run.submit(**f, i * tick, tick);
        }
        const auto& out = run.wait_outputs(frames);
        // Frames 60 to 119, the last second before the change; the first second, with its large
        // key frame, is left out.
        double before = rate_kbps(out, tick * (change - 60), tick * change);
        // The second after the change, measured over its last half.
        double after = rate_kbps(out, tick * (change + 30), tick * (change + 60));
        // Frames 180 to 239. The window for after is frames 150 to 179, which leaves the encoder
        // 30 frames to settle.
        double later = rate_kbps(out, tick * (change + 60), tick * frames);
        int m = int(mode);
        // The unconstrained mode may run up to its peak, a fifth above the mean.
        double peak = double(rate_settings(mode, 1000, 60).max_rate) / 1000;
        // Limits are 30 percent below the mean and 30 percent above the peak: after the change 700
        // to 1300 kbit/s, or up to 1560 in the unconstrained mode.
        EXPECT_GT(before, 8000 * 0.7) << m;
        EXPECT_LT(before, 8000 * peak * 1.3) << m;
        EXPECT_GT(after, 1000 * 0.7) << m;
        EXPECT_LT(after, 1000 * peak * 1.3) << m;
        // By now the mean itself must hold in each mode, so the peak gives no extra room.
        EXPECT_LT(later, 1000 * 1.3) << m;
        std::printf("mode %d: %.0f kbit/s before, %.0f in the second half-second after, %.0f later\n", m, before,
                    after, later);
    }
}

}  // namespace
}  // namespace bv::media
