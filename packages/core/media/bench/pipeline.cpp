// Capture, NV12 conversion and H.264 encoding of moving content under a
// private Xvfb, per frame at 1920x1080 and 3840x2160; then the CPU that a
// running source takes on a still screen once its refine repeats are over.
//
//   bench_media_pipeline [frames | still]
//
// Times are wall-clock per frame from before the capture to the encoded
// output (the encoder runs frame by frame here, without overlap); CPU counts
// every thread of this process (x264's included) and the X server's.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bv/media/capture.hpp"
#include "bv/media/source.hpp"
#include "support/encoder_run.hpp"
#include "support/sws_reference.hpp"
#include "support/x_server.hpp"

using namespace bv::media;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time in seconds, counted since the process began, so a caller needs the
// difference of two readings.
double cpu_self_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The same sum for another process, from its /proc stat line, or 0 when that line can't be read.
// It moves in whole clock ticks: at 100 ticks a second one tick is 10 ms, too coarse to time a
// single frame.
double cpu_of_s(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // The process name stands in parentheses and may itself hold spaces or a ')', so the split
    // starts after the last one. fields[0] is then the state, field 3 of the line.
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t i = close + 2;
    while (i < s.size()) {
        auto j = s.find(' ', i);
        fields.push_back(s.substr(i, j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

// Sorts a copy, so the caller's samples keep their order, and takes the nearest rank without
// interpolation: 300 values at .99 give 0.99 * 299 + 0.5 = 296.51, index 296. v must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void moving(int width, int height, int frames) {
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    testing::XServer server(screen.c_str());
    testing::Painter painter(server.display());
    painter.fill(0, 0, width, height, 0x336699);
    auto x = XConnection::open(server.display());
    auto cap = DesktopCapture::open(std::move(*x), 0);
    if (!cap) {
        std::fprintf(stderr, "%s\n", cap.error().display().c_str());
        std::exit(1);
    }
    testing::EncoderRun run({std::uint32_t(width), std::uint32_t(height), 60, 8000, 10});
    auto conv = Nv12Converter::create(width, height);
    auto nv12 = make_frame(AV_PIX_FMT_NV12, width, height);
    // One flat grey picture, used only for the conversion loop at the end, not for the captured
    // frames.
    std::vector<std::uint8_t> bgra(std::size_t(width) * height * 4, 0x80);

    testing::SwsReference sws(width, height);
    std::vector<double> capture_ms, convert_ms, sws_ms, encode_ms, total_ms;
    std::size_t bytes = 0;
    double self0 = 0, x0 = 0;
    const int warm = 10;
    for (int k = 0; k < frames + warm; ++k) {
        // The first ten frames warm up the capture and the encoder. The CPU baselines are read
        // here so that both the times and the CPU cover exactly the frames after them.
        if (k == warm) {
            self0 = cpu_self_s();
            x0 = cpu_of_s(server.pid());
        }
        // Drawing comes before t0, so it stays out of the wall-clock times, but its CPU falls
        // between the two readings and is counted.
        painter.step(k % 60);
        painter.scatter(k, width, height);
        auto t0 = Clock::now();
        auto pic = cap->acquire_frame(1000);
        // Either an error or an empty result ends the run: skipping a frame would leave fewer
        // outputs than the k + 1 awaited below.
        if (!pic || !*pic) {
            std::fprintf(stderr, "no picture\n");
            std::exit(1);
        }
        double c = ms_since(t0);
        auto t1 = Clock::now();
        run.submit(cap->frame((**pic).slot), std::int64_t(k) * 166'666, 166'666);
        // Frame k is the (k + 1)th submitted, so waiting for that many outputs drains the encoder
        // before the next capture. encode_ms therefore spans submit and wait together.
        const auto& out = run.wait_outputs(std::size_t(k) + 1);
        if (k < warm) continue;
        encode_ms.push_back(ms_since(t1));
        capture_ms.push_back(c);
        total_ms.push_back(ms_since(t0));
        // With one frame in flight, the newest output belongs to the frame just submitted.
        bytes += out.back().data.size();
    }
    // Read before the conversion loop, whose CPU would otherwise be charged to the frames.
    double self_cpu = cpu_self_s() - self0, x_cpu = cpu_of_s(server.pid()) - x0;
    // The conversion alone, on a picture in memory, ours and libswscale's
    // taking turns.
    for (int k = 0; k < std::min(frames, 60); ++k) {
        auto t = Clock::now();
        (void)conv->convert(bgra.data(), width * 4, **nv12);
        convert_ms.push_back(ms_since(t));
        t = Clock::now();
        sws.convert(bgra.data(), width * 4, **nv12);
        sws_ms.push_back(ms_since(t));
    }
    std::printf("%dx%d, %d frames of moving content at 8000 kbit/s:\n", width, height, frames);
    std::printf("  capture+convert  p50 %6.2f ms  p99 %6.2f ms\n", percentile(capture_ms, .5), percentile(capture_ms, .99));
    // These samples come from the separate loop over the grey picture, not from inside the
    // captures above, so the row is an estimate of the conversion's share.
    std::printf("   of it convert   p50 %6.2f ms  p99 %6.2f ms\n", percentile(convert_ms, .5), percentile(convert_ms, .99));
    std::printf("   libswscale      p50 %6.2f ms  p99 %6.2f ms  (ours takes %.2f of its time)\n",
                percentile(sws_ms, .5), percentile(sws_ms, .99), percentile(convert_ms, .5) / percentile(sws_ms, .5));
    std::printf("  encode           p50 %6.2f ms  p99 %6.2f ms\n", percentile(encode_ms, .5), percentile(encode_ms, .99));
    std::printf("  capture->encoded p50 %6.2f ms  p99 %6.2f ms\n", percentile(total_ms, .5), percentile(total_ms, .99));
    std::printf("  %zu bytes per frame; CPU per frame %.2f ms here + %.2f ms in the X server (drawing included)\n",
                bytes / std::size_t(frames), self_cpu * 1000 / frames, x_cpu * 1000 / frames);
}

void still() {
    testing::XServer server;
    testing::Painter painter(server.display());
    painter.fill(0, 0, 1920, 1080, 0x336699);
    // Null until start_video_source has returned, hence the test in the callback. Declared before
    // h so that the captured reference outlives the source.
    const SourceHandle* handle = nullptr;
    SourceSettings s;
    s.x_display = server.display();
    auto h = start_video_source(s, [&](SourceEvent e) {
        if (std::holds_alternative<SourceFrame>(e) && handle) handle->next_frame();
    });
    handle = &*h;
    // These calls set the exchange going; after that the callback asks again for each frame it
    // receives.
    for (int i = 0; i < 3; ++i) h->next_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the repeats end after 1.9 s
    double self0 = cpu_self_s(), x0 = cpu_of_s(server.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // The measured time is the divisor because a sleep may overrun. 0.05 s of CPU over 5 s prints
    // as 1 %.
    double wall = ms_since(t0) / 1000;
    std::printf("1920x1080 still screen after the repeats: %.2f %% of one core here, %.2f %% in the X server\n",
                (cpu_self_s() - self0) / wall * 100, (cpu_of_s(server.pid()) - x0) / wall * 100);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "still") {
        still();
        return 0;
    }
    int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    moving(1920, 1080, frames);
    // A third of the frames at the larger size, but at least 30: 300 gives 100, 60 gives 30.
    moving(3840, 2160, std::max(frames / 3, 30));
    still();
}
