// Glass to glass through the product: the controlled host of the
// end-to-end test (1920 x 1080 at 60 fps, the program on llvmpipe's
// OpenGL), a marker on the host's screen turning white and black in turn,
// and the program's window on the controller's Xvfb watched with the core's
// own XDamage capture. One clock (CLOCK_MONOTONIC) times the paint on the
// host and the captured picture that shows it; p50 and p99. Compare with
// bench_client_glass run beside it (the core's session alone, no program).
// Prints the load average with the figures.
//
//   bench_screens_remote_glass [changes, default 200]

#include "remote_bench.hpp"

#include <bv/media/capture.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

namespace {

using namespace bv::screens::testing;
using bv::screens::bench::load_average;
using bv::screens::bench::percentile;
namespace media = bv::media;

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::atoi(argv[1]) : 200;
    constexpr std::uint32_t background = 0x306090;
    constexpr int mx = 800, my = 400, side = 160;
    RemoteSessionRun s("opengl");
    const auto box = bv::screens::bench::open_session(s, background, mx, my, side);
    if (!box) return 1;
    // The marker's centre on the controller's screen.
    const int px = s.g.x + s.centre_x(*box, mx + side / 2.0), py = s.g.y + s.centre_y(*box, my + side / 2.0);

    auto x = media::XConnection::open(s.x.display());
    if (!x) return 1;
    auto capture = media::DesktopCapture::open(std::move(*x), 0);
    if (!capture) {
        std::fprintf(stderr, "capture: %s\n", capture.error().display().c_str());
        return 1;
    }
    std::mutex mutex;
    std::condition_variable seen_cv;
    bool want_white = true, waiting = false, seen = false;
    std::int64_t seen_at = 0;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop) {
            auto picture = capture->acquire_frame(100);
            if (!picture || !*picture) continue;
            const AVFrame& f = capture->frame((**picture).slot);
            const int luma = f.data[0][std::size_t(py) * std::size_t(f.linesize[0]) + std::size_t(px)];
            std::lock_guard lock(mutex);
            if (waiting && (want_white ? luma > 180 : luma < 50)) {
                waiting = false;
                seen = true;
                seen_at = std::int64_t((**picture).present_time);
                seen_cv.notify_all();
            }
        }
    });

    std::printf("load average at start: %s\n", load_average().c_str());
    std::mt19937 random(7);
    std::vector<double> latencies;
    int missed = 0;
    for (int k = 0; k < changes + 10; ++k) {
        const bool white = k % 2 == 1;  // the marker starts white
        std::int64_t painted = 0;
        {
            std::lock_guard lock(mutex);
            want_white = white;
            seen = false;
            waiting = true;
            painted = media::monotonic_ns();
        }
        s.painter->fill(mx, my, side, side, white ? 0xffffff : 0x000000);
        std::unique_lock lock(mutex);
        if (!seen_cv.wait_for(lock, 2s, [&] { return seen; })) ++missed;
        else if (k >= 10) latencies.push_back(double(seen_at - painted) / 1e6);
        waiting = false;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 121));
    }
    stop = true;
    watcher.join();
    std::printf("glass to glass through the program: %zu changes, %d missed, p50 %.1f ms, p99 %.1f ms\n",
                latencies.size(), missed, percentile(latencies, 0.5), percentile(latencies, 0.99));
    std::printf("load average at end: %s\n", load_average().c_str());
    std::printf("summary glass_p50_ms=%.1f glass_p99_ms=%.1f\n", percentile(latencies, 0.5), percentile(latencies, 0.99));

    s.client->close(s.window);
    s.run->wait();
    (void)s.host->stop();
    return 0;
}
