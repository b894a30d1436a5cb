// Decoding and converting moving desktop content as the controller does, at
// 1920x1080 and 3840x2160: decode + conversion per frame (p50, p99, and the
// CPU of every thread of the process per frame), and the conversion alone
// against libswscale's on the same decoded pictures.

#include <bv/media/h264_decoder.hpp>
#include <bv/media/nv12.hpp>

#include "../tests/support/h264_test_stream.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <sys/resource.h>

namespace bv::media {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int stream_frames = 60;

// A stream as a host with a low-latency libx264 would send it: sliced
// frames, a key frame first, the desktop moving in every frame.
const std::vector<testing::EncodedTestFrame>& stream(int width, int height) {
    static std::map<int, std::vector<testing::EncodedTestFrame>> streams;
    auto& frames = streams[width];
    if (frames.empty()) {
        av_log_set_level(AV_LOG_ERROR);
        testing::TestEncoder encoder(width, height, "superfast", 23, 8);
        for (int i = 0; i < stream_frames; ++i) frames.push_back(encoder.encode(testing::desktop_picture(width, height, i)));
    }
    return frames;
}

double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

void percentiles(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void decode_and_convert(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const auto& frames = stream(width, height);
    auto decoder = create_h264_decoder(std::uint32_t(width), std::uint32_t(height));
    if (!decoder) {
        state.SkipWithError(decoder.error().text.c_str());
        return;
    }
    std::vector<std::uint8_t> rgba;
    std::vector<double> ms;
    std::size_t i = 0;
    const double cpu_before = process_cpu_ms();
    for (auto _ : state) {
        const auto start = Clock::now();
        // Round the stream again from its key frame.
        auto pictures = decode_sample(*decoder, frames[i % frames.size()].data, std::int64_t(i));
        if (!pictures || pictures->empty() || !read_decoded_frame(*pictures->back(), rgba)) {
            state.SkipWithError("a frame did not decode");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++i;
    }
    state.counters["cpu_ms_per_frame"] = (process_cpu_ms() - cpu_before) / double(i);
    percentiles(state, ms);
}

// A few decoded pictures of the stream, kept for the conversions.
std::vector<FramePtr> decoded(int width, int height) {
    const auto& frames = stream(width, height);
    auto decoder = create_h264_decoder(std::uint32_t(width), std::uint32_t(height));
    std::vector<FramePtr> pictures;
    for (std::size_t i = 0; i < frames.size() && decoder; ++i) {
        auto got = decode_sample(*decoder, frames[i].data, std::int64_t(i));
        if (got && !got->empty() && i % 8 == 0) pictures.push_back(std::move(got->back()));
    }
    return pictures;
}

void convert_ours(benchmark::State& state) {
    const auto pictures = decoded(int(state.range(0)), int(state.range(1)));
    std::vector<std::uint8_t> rgba;
    std::vector<double> ms;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!read_decoded_frame(*pictures[i++ % pictures.size()], rgba)) state.SkipWithError("conversion refused");
        benchmark::DoNotOptimize(rgba.data());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    percentiles(state, ms);
}

// libswscale's YUV 4:2:0 to RGBA, BT.709 limited range in, full range out.
void convert_swscale(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const auto pictures = decoded(width, height);
    SwsContextPtr sws(sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGBA,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws.get(), bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    std::vector<double> ms;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const AVFrame& p = *pictures[i++ % pictures.size()];
        std::uint8_t* out[1] = {rgba.data()};
        const int out_stride[1] = {width * 4};
        sws_scale(sws.get(), p.data, p.linesize, 0, height, out, out_stride);
        benchmark::DoNotOptimize(rgba.data());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    percentiles(state, ms);
}

BENCHMARK(decode_and_convert)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(convert_ours)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(convert_swscale)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bv::media

BENCHMARK_MAIN();
