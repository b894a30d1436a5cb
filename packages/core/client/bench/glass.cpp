// Glass to glass: a host serves its private Xvfb (1920x1080, 60 fps) to a
// controller over a real session on loopback that the agent admitted, QUIC
// and then TCP with TLS. An X client of this program changes a marker on
// the host's screen; the controller's Screen callback sees it. One clock
// (steady_clock, one process) times both, and every stage between them
// through the media stage hook: the budget of each step, p50 and p99. The
// same under full-screen motion: the marker jumps to a new place while the
// background pans every frame. Then the bytes and CPU of a still screen
// once the refine repeats are over, and of full-screen motion.
//
//   bench_client_glass [changes per phase, default 300] [quic|tcp|both]
//
// Lines starting "summary " are for scripts/bench-glass.
//
// Bytes are the host's own statistics line (encoded frames sent per 5 s
// window). CPU is per thread of this process, read from /proc, grouped as
// the host's media threads (capture and encoding), the runtime workers
// (they carry both ends' network work here), the controller's decoder
// thread, and the X server process apart.

#include <bv/client/host/serve.hpp>
#include <bv/client/session/video.hpp>
#include <bv/media/stages.hpp>

#include "glass_scene.hpp"
#include "support/media_sessions.hpp"
#include "support/x_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace bv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using client::bench::marker_side;

// utime + stime of a /proc stat line, in seconds.
double stat_cpu_s(const std::string& path) {
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) return 0;
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

std::string thread_name(const std::string& tid) {
    std::ifstream f("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// CPU seconds per thread of this process, by thread id, with names.
struct ThreadCpu {
    std::map<std::string, std::pair<std::string, double>> by_tid;
    static ThreadCpu now() {
        ThreadCpu t;
        DIR* dir = ::opendir("/proc/self/task");
        while (auto* e = dir ? ::readdir(dir) : nullptr) {
            if (e->d_name[0] == '.') continue;
            const std::string tid = e->d_name;
            t.by_tid[tid] = {thread_name(tid), stat_cpu_s("/proc/self/task/" + tid + "/stat")};
        }
        if (dir) ::closedir(dir);
        return t;
    }
};

struct CpuSplit {
    double host_media = 0, workers = 0, decoder = 0, other = 0, xserver = 0;
};

// Percent of one core over `wall` seconds, from two snapshots.
CpuSplit cpu_between(const ThreadCpu& a, const ThreadCpu& b, double xa, double xb, double wall) {
    CpuSplit split;
    for (const auto& [tid, entry] : b.by_tid) {
        const auto& [name, cpu] = entry;
        auto before = a.by_tid.find(tid);
        const double used = cpu - (before == a.by_tid.end() ? 0 : before->second.second);
        if (name.starts_with("video-source") || name.starts_with("h264-encoder")) split.host_media += used;
        else if (name.starts_with("belvantor-core")) split.workers += used;
        else if (name.starts_with("bv-video")) split.decoder += used;
        else split.other += used;
    }
    split.xserver = xb - xa;
    for (double* v : {&split.host_media, &split.workers, &split.decoder, &split.other, &split.xserver})
        *v = *v / wall * 100;
    return split;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host's "video     N fps, K kbit/s ..." lines so far.
std::vector<std::string> stats_lines(const std::filesystem::path& host_log) {
    std::vector<std::string> lines;
    std::istringstream in(read_all(host_log));
    for (std::string line; std::getline(in, line);)
        if (line.find(" video     ") != std::string::npos && line.find(" fps, ") != std::string::npos)
            lines.push_back(line.substr(line.find("video     ")));
    return lines;
}

// Every stage's first moment per frame, from the media stage hook.
constexpr std::size_t stage_count = std::size_t(media::Stage::count);
using Stamps = std::array<std::int64_t, stage_count>;
struct StageTable {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Stamps> frames;
};
StageTable stage_table;
// The frame that the decoder thread is converting: its Screen callback runs
// on the same thread right after.
thread_local std::uint64_t converting_frame = ~std::uint64_t(0);

void on_stage(media::Stage stage, std::uint64_t frame_us, std::int64_t at_ns) {
    if (stage == media::Stage::rgba_converted) converting_frame = frame_us;
    std::lock_guard lock(stage_table.mutex);
    auto& stamps = stage_table.frames[frame_us];
    auto& slot = stamps[std::size_t(stage)];
    if (slot == 0) slot = at_ns;
}

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One change: from its X request to the Screen callback that showed it.
struct Change {
    Clock::time_point changed_at, seen_at;
    std::uint64_t frame = 0;
};

// The steps of the budget: the X request, the stages, the Screen callback.
constexpr const char* step_names[] = {
    "X request -> damage seen by the source", "-> image captured (MIT-SHM)", "-> converted to NV12",
    "-> submitted to the encoder", "-> encoder's worker took it", "-> encoded", "-> source thread sent it",
    "-> host video loop took it", "-> transport took its bytes", "-> last byte read at the controller",
    "-> decoder thread took it", "-> decoded", "-> converted to RGBA", "-> Screen callback"};

void print_budget(const std::string& phase, const std::string& name, const std::vector<Change>& changes) {
    std::vector<std::vector<double>> steps(stage_count + 1);
    std::vector<double> whole;
    int repeats_in_way = 0;
    std::lock_guard lock(stage_table.mutex);
    for (const auto& c : changes) {
        whole.push_back(std::chrono::duration<double, std::milli>(c.seen_at - c.changed_at).count());
        auto found = stage_table.frames.find(c.frame);
        if (found == stage_table.frames.end()) continue;
        const auto& stamps = found->second;
        std::int64_t previous = ns_of(c.changed_at);
        for (std::size_t i = 0; i <= stage_count; ++i) {
            const std::int64_t at = i < stage_count ? stamps[i] : ns_of(c.seen_at);
            if (at == 0) continue;  // a stage this frame did not pass (a first picture has no damage)
            if (previous != 0) steps[i].push_back(double(at - previous) / 1e6);
            previous = at;
        }
        // An earlier frame (a refine repeat, or a picture without the change) still in the encoder.
        const auto submitted = stamps[std::size_t(media::Stage::submitted)];
        const auto took = stamps[std::size_t(media::Stage::encoder_input)];
        if (submitted && took && took - submitted > 1'000'000) ++repeats_in_way;
    }
    std::printf("%s %s: budget per step over %zu changes, ms (p50 / p99):\n", name.c_str(), phase.c_str(),
                changes.size());
    for (std::size_t i = 0; i <= stage_count; ++i)
        if (!steps[i].empty())
            std::printf("  %-42s %6.2f / %6.2f\n", step_names[i], percentile(steps[i], .5), percentile(steps[i], .99));
    if (!whole.empty())
        std::printf("  %-42s %6.2f / %6.2f  (max %.2f)\n", "whole", percentile(whole, .5), percentile(whole, .99),
                    percentile(whole, 1.0));
    std::printf("  changes that waited over 1 ms for the encoder: %d\n", repeats_in_way);
    if (!whole.empty())
        std::printf("summary %s %s p50 %.2f p99 %.2f max %.2f n %zu\n", phase.c_str(), name.c_str(),
                    percentile(whole, .5), percentile(whole, .99), percentile(whole, 1.0), whole.size());
}

// The controller's side: the marker's state in each new picture.
struct Watch : client::bench::MarkerWatch {
    media::ScreenRef screen;
    std::vector<std::uint8_t> copy = std::vector<std::uint8_t>(std::size_t(1920) * 1080 * 4);
    std::uint64_t seen_frame = 0;
    std::atomic<std::uint64_t> frames{0};

    static void on_frame(void* user) {
        auto& w = *static_cast<Watch*>(user);
        const auto at = Clock::now();
        w.frames.fetch_add(1);
        std::lock_guard lock(w.mutex);
        if (!w.waiting) return;
        const auto got = w.screen->copy_to(w.copy.data(), w.copy.size());
        if (got.width != 1920 || got.height != 1080) return;
        if (w.look(w.copy.data(), at)) w.seen_frame = converting_frame;
    }
};

void run(lan::Transport transport, int changes) {
    auto& rt = runtime::shared_runtime();
    media::testing::XServer server;
    media::testing::Painter painter(server.display());
    painter.clear(0x000000);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("bv-glass-" + std::to_string(::getpid()) + lan::testing::transport_name(transport));
    std::filesystem::create_directories(folder);

    lan::testing::SessionPair pair(rt, transport, lan::testing::Opening::Admitted);
    auto admitted = pair.take_admitted();
    // As a real controller asks: the screen and the pointer's shape and position.
    admitted->peer.capabilities = {std::string(client::capability_video), std::string(client::capability_cursor_shape),
                                   std::string(client::capability_cursor_position)};
    auto events = std::make_shared<client::HostEventQueue>();
    auto shared = std::make_shared<client::HostShared>(rt.executor(), events);
    client::open_host_log(*shared, folder / "host.log");
    auto [end_send, end_receive] = runtime::OneShot<std::monostate>::make(rt.executor());
    client::ServeArgs args{std::move(admitted), std::move(end_receive), shared, nullptr, true, std::nullopt,
                           server.display(), &rt};
    auto served = boost::asio::co_spawn(rt.make_strand(), client::serve_controller(std::move(args)),
                                        boost::asio::use_future);

    Watch watch;
    watch.screen = media::Screen::create();
    watch.screen->set_callback(&Watch::on_frame, &watch);
    auto& controller = pair.controller();
    auto video = lan::testing::controller_video(rt, controller);
    lan::VideoStream stream{std::move(video.chunks), std::move(video.feedback)};
    // The controller's own rate reports, each over its last ~2 s: kilobits in all.
    // Shared: the decoder thread may report once more after this run.
    struct Rates {
        std::atomic<std::uint64_t> kbit{0};
        Clock::time_point last = Clock::now();  // the decoder thread's alone
    };
    auto rates = std::make_shared<Rates>();
    client::start_video_decoder(
        std::move(stream), watch.screen,
        [rates](client::SessionEvent event) {
            auto* video = std::get_if<client::session_event::Video>(&event);
            if (!video || video->kbps <= 0) return;
            const auto now = Clock::now();
            rates->kbit += std::uint64_t(video->kbps * std::chrono::duration<double>(now - rates->last).count());
            rates->last = now;
        },
        rt);
    auto& controller_kbit = rates->kbit;

    // Changes of the marker, each timed from just before the X request to
    // the first picture that shows it.
    std::mt19937 random(7);
    std::vector<Change> still;
    std::this_thread::sleep_for(1s);
    auto count = [&](std::vector<Change>& into) {
        return [&] { into.push_back({watch.changed_at, watch.seen_at, watch.seen_frame}); };
    };
    const int missed = client::bench::still_changes(painter, watch, changes, random, count(still));
    const auto name = lan::testing::transport_name(transport);
    if (missed) std::printf("%s still: %d changes missed\n", name.c_str(), missed);
    print_budget("still", name, still);

    // A window of the host's statistics with its CPU: the next full 5 s
    // window that starts after `settle`.
    auto window = [&](Clock::duration settle, auto&& during) {
        const auto until = Clock::now() + settle;
        while (Clock::now() < until) during();
        const auto before = stats_lines(folder / "host.log").size();
        while (stats_lines(folder / "host.log").size() < before + 1) during();
        const auto t0 = Clock::now();
        const auto cpu0 = ThreadCpu::now();
        const double x0 = stat_cpu_s("/proc/" + std::to_string(server.pid()) + "/stat");
        const auto frames0 = watch.frames.load();
        while (stats_lines(folder / "host.log").size() < before + 2) during();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto cpu = cpu_between(cpu0, ThreadCpu::now(), x0,
                                     stat_cpu_s("/proc/" + std::to_string(server.pid()) + "/stat"), wall);
        const auto line = stats_lines(folder / "host.log").back();
        std::printf("  host: %s\n  pictures shown %.1f/s; CPU %% of one core: host capture+encode %.2f, runtime "
                    "workers (both ends) %.2f, controller decoder %.2f, other threads %.2f, X server %.2f\n",
                    line.c_str(), double(watch.frames.load() - frames0) / wall, cpu.host_media, cpu.workers,
                    cpu.decoder, cpu.other, cpu.xserver);
    };
    // Under motion, with the bits per second the controller counts meanwhile.
    {
        std::vector<Change> moving;
        const auto kbit0 = controller_kbit.load();
        const auto t0 = Clock::now();
        const int lost = client::bench::motion_changes(painter, watch, changes, random, count(moving));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (lost) std::printf("%s motion: %d changes missed\n", name.c_str(), lost);
        print_budget("motion", name, moving);
        std::printf("summary bytes %s %.0f kbit/s under motion\n", name.c_str(),
                    double(controller_kbit.load() - kbit0) / seconds);
        painter.clear(0x000000);
    }

    std::printf("%s: still screen after the refine repeats (2.5 s after the last change):\n", name.c_str());
    window(2500ms, [] { std::this_thread::sleep_for(20ms); });
    std::printf("%s: full-screen motion (32 tiles recoloured and 300 small rectangles redrawn at 60 Hz):\n",
                name.c_str());
    int k = 0;
    auto next = Clock::now();
    auto motion = [&] {
        for (int t = 0; t < 32; ++t) {
            const std::uint32_t rgb = std::uint32_t((k * 37 + t * 101) & 0xff) << 16 |
                                      std::uint32_t((k * 11 + t * 53) & 0xff) << 8 | std::uint32_t((t * 29) & 0xff);
            painter.fill((t % 8) * 240, (t / 8) * 270, 240, 270, rgb);
        }
        painter.scatter(k, 1920, 1080);
        ++k;
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
        if (Clock::now() > next + 100ms) next = Clock::now();
    };
    window(1s, motion);

    end_send.send(std::monostate{});
    served.wait();
    watch.screen->set_callback(nullptr, nullptr);
    {
        std::lock_guard lock(stage_table.mutex);
        stage_table.frames.clear();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const std::string which = argc > 2 ? argv[2] : "both";
    media::set_stage_hook(&on_stage);
    std::printf("load average at start: %s", read_all("/proc/loadavg").c_str());
    if (which != "tcp") run(lan::Transport::Quic, changes);
    if (which != "quic") run(lan::Transport::Tcp, changes);
    media::set_stage_hook(nullptr);
    std::printf("load average at the end: %s", read_all("/proc/loadavg").c_str());
}
