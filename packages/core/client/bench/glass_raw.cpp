// The baseline beside bench_client_glass: the plainest remote screen there
// is, a raw framebuffer peer. Its server thread waits for XDamage, takes the
// damaged bounding box with MIT-SHM and writes its pixels uncompressed to a
// loopback TCP socket whenever the reader has asked for an update (one
// request outstanding, asked again as soon as an update is in); the reader
// thread copies each update into its framebuffer and looks for the marker.
// Same Xvfb size, same marker scene and pattern of changes as the glass
// benchmark: still (the marker toggles on a black screen) and under motion
// (the marker jumps while the background pans every frame), both ends in
// this process as there.
//
//   bench_client_glass_raw [changes per phase, default 300]
//
// Lines starting "summary " are for scripts/bench-glass.

#include "glass_scene.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using bv::client::bench::Clock;

namespace {

constexpr int width = bv::client::bench::scene_width, height = bv::client::bench::scene_height;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_client_glass_raw: %s\n", what);
    std::exit(1);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const auto n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const auto n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// An update on the wire: where, then width x height BGRX pixels.
struct Header {
    std::uint16_t x, y, w, h;
};

// The server: XDamage in raw rectangles, their bounding box sent on request.
class RawServer {
public:
    RawServer(const std::string& display, int listener) : listener_(listener) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) die("cannot connect to the X server");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        std::free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
        damage_event_ = xcb_get_extension_data(c_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        shmid_ = shmget(IPC_PRIVATE, std::size_t(width) * height * 4, IPC_CREAT | 0600);
        if (shmid_ < 0) die("shmget");
        shm_ = static_cast<std::uint8_t*>(shmat(shmid_, nullptr, 0));
        seg_ = xcb_generate_id(c_);
        xcb_shm_attach(c_, seg_, std::uint32_t(shmid_), 0);
        damage_ = xcb_generate_id(c_);
        xcb_damage_create(c_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        shmctl(shmid_, IPC_RMID, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
        shmdt(shm_);
    }

private:
    void add(const xcb_rectangle_t& r) {
        const int l = std::max<int>(r.x, 0), t = std::max<int>(r.y, 0);
        const int rr = std::min<int>(r.x + r.width, width), b = std::min<int>(r.y + r.height, height);
        if (rr <= l || b <= t) return;
        if (!dirty_) {
            x0_ = l, y0_ = t, x1_ = rr, y1_ = b;
            dirty_ = true;
            return;
        }
        x0_ = std::min(x0_, l), y0_ = std::min(y0_, t), x1_ = std::max(x1_, rr), y1_ = std::max(y1_, b);
    }
    void drain() {
        while (auto* ev = xcb_poll_for_event(c_)) {
            if ((ev->response_type & 0x7f) == damage_event_)
                add(reinterpret_cast<xcb_damage_notify_event_t*>(ev)->area);
            std::free(ev);
        }
    }
    void run() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) die("accept");
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool requested = false;
        while (!stop_) {
            drain();
            if (requested && dirty_) {
                const Header h{std::uint16_t(x0_), std::uint16_t(y0_), std::uint16_t(x1_ - x0_),
                               std::uint16_t(y1_ - y0_)};
                dirty_ = false;
                // Drawing from here on is reported again and sent next time.
                xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
                std::free(xcb_shm_get_image_reply(
                    c_, xcb_shm_get_image(c_, root_, std::int16_t(h.x), std::int16_t(h.y), h.w, h.h, ~0u,
                                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
                    nullptr));
                if (!write_all(client, &h, sizeof h) || !write_all(client, shm_, std::size_t(h.w) * h.h * 4)) break;
                requested = false;
                continue;
            }
            pollfd p[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {client, POLLIN, 0}};
            ::poll(p, 2, 100);
            if (p[1].revents) {
                char request;
                if (::recv(client, &request, 1, 0) != 1) break;
                requested = true;
            }
        }
        ::close(client);
    }

    int listener_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint8_t damage_event_ = 0;
    int shmid_ = -1;
    std::uint8_t* shm_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    xcb_damage_damage_t damage_ = 0;
    bool dirty_ = false;
    int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The reader: the framebuffer, and the marker's state in each update.
struct Reader : bv::client::bench::MarkerWatch {
    std::vector<std::uint8_t> framebuffer = std::vector<std::uint8_t>(std::size_t(width) * height * 4);
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<std::uint8_t> update;

    void run(int fd) {
        const char request = 1;
        while (!stop && write_all(fd, &request, 1)) {
            Header h;
            if (!read_all(fd, &h, sizeof h)) break;
            update.resize(std::size_t(h.w) * h.h * 4);
            if (!read_all(fd, update.data(), update.size())) break;
            const auto at = Clock::now();
            bytes += sizeof h + update.size();
            for (int row = 0; row < h.h; ++row)
                std::memcpy(&framebuffer[(std::size_t(h.y + row) * width + h.x) * 4],
                            &update[std::size_t(row) * h.w * 4], std::size_t(h.w) * 4);
            std::lock_guard lock(mutex);
            look(framebuffer.data(), at);
        }
    }
};

void summary(const char* phase, const std::vector<double>& v) {
    if (v.empty()) return;
    std::printf("summary %s raw p50 %.2f p99 %.2f max %.2f n %zu\n", phase, percentile(v, .5), percentile(v, .99),
                percentile(v, 1.0), v.size());
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    std::printf("load average at start: %s", loadavg().c_str());
    bv::media::testing::XServer server;
    bv::media::testing::Painter painter(server.display());
    painter.clear(0x000000);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die("cannot listen on loopback");
    RawServer raw(server.display(), listener);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("cannot connect");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Reader reader;
    reader.thread = std::thread([&] { reader.run(fd); });
    std::this_thread::sleep_for(1s);

    std::mt19937 random(7);
    std::vector<double> still, moving;
    auto count = [&](std::vector<double>& into) {
        return [&] {
            into.push_back(std::chrono::duration<double, std::milli>(reader.seen_at - reader.changed_at).count());
        };
    };
    if (const int missed = bv::client::bench::still_changes(painter, reader, changes, random, count(still)))
        std::printf("raw still: %d changes missed\n", missed);
    summary("still", still);

    const auto bytes0 = reader.bytes.load();
    const auto t0 = Clock::now();
    if (const int missed = bv::client::bench::motion_changes(painter, reader, changes, random, count(moving)))
        std::printf("raw motion: %d changes missed\n", missed);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    summary("motion", moving);
    std::printf("summary bytes raw %.0f kbit/s under motion\n",
                double(reader.bytes.load() - bytes0) * 8 / 1000 / seconds);
    std::printf("load average at the end: %s", loadavg().c_str());
    reader.stop = true;
    ::shutdown(fd, SHUT_RDWR);
    reader.thread.join();
    ::close(fd);
    ::close(listener);
}
