// bv_screens_run_demo PROGRAM: the product at work on a machine without a
// display. Two private X servers: on the first, one instance of PROGRAM
// hosts that screen with a password of this run; on the second, another
// instance connects to it by address with that password, typed into its
// fields as a person would, and the first one's prompt is accepted on its
// own screen. Once the second's window shows the first's screen, that
// window is saved as a picture; the steps and the picture's path are
// printed, and everything the run started is stopped (also on SIGINT,
// SIGTERM or SIGHUP; the children die with it if it is killed).
//
// Both instances run in the test mode, each with its settings and data in a
// folder of this run, an organisation server on 127.0.0.1 where nobody
// listens and no update check: neither asks anything of another computer.
// Where the run may (as root), it has a network of its own with only
// loopback, so the hosts listen nowhere else either.

#include <bv/app/state/protection_key.hpp>
#include <bv/app/state/settings.hpp>

#include <QImage>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stop_signal = 0;
void on_signal(int signal) { stop_signal = signal; }

// What went wrong, for the one line that ends the run.
struct Failed {
    std::string what;
};

int step_number = 0;
void step(const std::string& text) {
    std::printf("run: %d. %s\n", ++step_number, text.c_str());
    std::fflush(stdout);
}

void check_stop() {
    if (stop_signal) throw Failed{"stopped by signal " + std::to_string(int(stop_signal))};
}

void pause_for(std::chrono::milliseconds d) {
    check_stop();
    std::this_thread::sleep_for(d);
    check_stop();
}

template <typename T>
T unwrap(T value) {
    return value;
}
template <typename T>
T unwrap(std::optional<T> value) {
    return std::move(*value);
}

// Polls `ready` every 100 ms until it gives something (a value that is
// true, or an optional that holds one), and gives that; after `limit`
// throws what `story` tells then.
template <typename Ready, typename Story>
auto wait_until(std::chrono::seconds limit, Ready ready, Story story) {
    for (const auto deadline = Clock::now() + limit;;) {
        if (auto value = ready()) return unwrap(std::move(value));
        if (Clock::now() > deadline) throw Failed{story()};
        pause_for(100ms);
    }
}

// A child process in a process group of its own, stopped when dropped:
// SIGTERM to the group, SIGKILL after 5 s. It dies with this process too.
class Child {
public:
    struct Options {
        std::vector<std::string> argv;
        std::map<std::string, std::string> set;  // environment added or replaced
        std::vector<std::string> unset;          // environment removed
        fs::path log;                            // stdout and stderr; empty: /dev/null
        int keep_fd = -1;                        // a descriptor the child keeps open
        int stdin_fd = -1;                       // empty: /dev/null
    };
    explicit Child(const Options& o) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (o.set.contains(name) || std::ranges::find(o.unset, name) != o.unset.end()) continue;
            env.push_back(entry);
        }
        for (const auto& [k, v] : o.set) env.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int out = o.log.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                      : ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = o.stdin_fd >= 0 ? o.stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            if (o.keep_fd >= 0) fcntl(o.keep_fd, F_SETFD, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (out >= 0) ::close(out);
        if (o.stdin_fd < 0 && in >= 0) ::close(in);
        if (pid_ < 0) throw Failed{"cannot start " + o.argv[0] + ": " + std::strerror(errno)};
        setpgid(pid_, pid_);  // also here, so that no signal finds it unset
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (it is reaped when it has ended).
    bool running() {
        if (pid_ <= 0) return false;
        if (ended_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true, status_ = status;
        return !ended_;
    }
    // The exit code, or 128 + signal; waits.
    int wait() {
        if (!ended_ && pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) ended_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    void stop() {
        if (pid_ <= 0 || !running()) return;
        kill(-pid_, SIGTERM);
        for (const auto until = Clock::now() + 5s; running() && Clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        if (running()) kill(-pid_, SIGKILL);
        wait();
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// The last lines of a log, for a failure's story.
std::string tail(const fs::path& log, std::size_t lines = 15) {
    std::ifstream in(log);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);) all.push_back(l);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  " + all[i] + "\n";
    return out;
}

// A private Xvfb on a display number it picks itself, kept through its
// clients' comings and goings.
class XServer {
public:
    XServer(const std::string& screen, const fs::path& log) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw Failed{"no pipe for Xvfb"};
        child_.emplace(Child::Options{.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten",
                                               "tcp", "-screen", "0", screen},
                                      .log = log,
                                      .keep_fd = fds[1]});
        ::close(fds[1]);
        std::string number;
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
            check_stop();
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[16];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, std::size_t(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos)
            throw Failed{"Xvfb did not start (./setup installs it):\n" + tail(log)};
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    const std::string& display() const { return display_; }
    void stop() { child_->stop(); }

private:
    std::optional<Child> child_;
    std::string display_;
};

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// Pixels as 0xRRGGBB.
struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
    return true;
}

// What a person sees of an X screen: its windows and their pixels.
class XClient {
public:
    explicit XClient(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) throw Failed{"cannot connect to the X server " + display};
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~XClient() { xcb_disconnect(c_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The root's background in 0xRRGGBB (a 24-bit TrueColor screen).
    void paint_root(std::uint32_t rgb) {
        xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // done when answered
    }

    // The mapped top-level window titled "Belvantor", or 0.
    xcb_window_t program_window() {
        xcb_window_t found = 0;
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* attr = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr);
            const bool mapped = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attr);
            if (!mapped) continue;
            auto* name = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
            if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                    std::size_t(xcb_get_property_value_length(name))) == "Belvantor")
                found = children[i];
            free(name);
        }
        free(tree);
        return found;
    }
    Area geometry(xcb_window_t window) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        if (!g) throw Failed{"the window went away"};
        const Area a{g->x, g->y, g->width, g->height};
        free(g);
        return a;
    }
    Shot shot(const Area& a) {
        Shot s;
        auto* img = xcb_get_image_reply(c_,
                                        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(a.x),
                                                      std::int16_t(a.y), std::uint16_t(a.width),
                                                      std::uint16_t(a.height), ~0u),
                                        nullptr);
        if (!img) return s;
        const auto n = std::size_t(a.width) * std::size_t(a.height);
        if (std::size_t(xcb_get_image_data_length(img)) >= n * 4) {
            const auto* p = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(img));
            s.width = a.width, s.height = a.height;
            s.pixels.assign(p, p + n);
            for (auto& px : s.pixels) px &= 0xffffff;
        }
        free(img);
        return s;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

void save_png(const Shot& s, const fs::path& path) {
    QImage image(s.width, s.height, QImage::Format_RGB32);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) image.setPixel(x, y, 0xff000000u | s.at(x, y));
    if (!image.save(QString::fromStdString(path.string()), "PNG")) throw Failed{"cannot save " + path.string()};
}

// The TCP ports that a process listens on, from /proc.
std::set<int> listening_ports(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
            ports.insert(int(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

// A network of this process's own with only loopback, up; false where the
// process may not make one.
bool own_network() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags |= IFF_UP;
        up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (s >= 0) ::close(s);
    if (!up) throw Failed{"the run's own network has no loopback"};
    return true;
}

// A password of this run: 16 letters and digits.
std::string new_password() {
    static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string p;
    for (int i = 0; i < 16; ++i) p += alphabet[pick(random)];
    return p;
}

// One instance's temporary folder: the test mode's settings "app.json"
// (written as the application writes it, the password sealed under the key
// file beside it) and its folders below.
fs::path instance_folder(const fs::path& base, const std::string& name, const std::optional<std::string>& password,
                         bool allow) {
    const fs::path tmp = base / name;
    const fs::path settings = tmp / "belvantor-test";
    fs::create_directories(settings);
    const auto key = bv::app::key_file_key(settings / "settings.key");
    if (!key) throw Failed{"cannot make the settings key in " + settings.string()};
    auto s = bv::app::Settings::initial(bv::app::build_link_service());
    // A pin makes it an organisation server; port 9 on loopback answers no one.
    s.server = {"127.0.0.1:9", std::string(64, 'a'), std::nullopt};
    s.check_updates = false;
    s.allow_at_start = allow;
    s.fixed_password = password;
    s.computer_name = name;
    s.language = "en";
    s.theme = bv::app::ThemeMode::light;
    std::ofstream(settings / "app.json") << bv::app::write_settings(s, &*key);
    return tmp;
}

struct Point {
    int x = 0, y = 0;
};

int saturation(std::uint32_t px) {
    const int r = int(px >> 16 & 0xff), g = int(px >> 8 & 0xff), b = int(px & 0xff);
    return std::max({r, g, b}) - std::min({r, g, b});
}

// The prompt's accept button in the first instance's window: `before` is
// the window without a dialog, `now` with one over its dimmed page. The
// page's dimming is a fixed blend of each channel, learnt from the strips
// at the window's sides, which a dialog centred in it leaves free; the
// dialog is where `now` is not that blend of `before`. Its accept button,
// the one filled button, is the box of long runs of a saturated colour in
// the dialog's bottom part.
std::optional<Point> find_accept(const Shot& before, const Shot& now) {
    if (now.width != before.width || now.height != before.height || now.width < 200 || now.height < 200)
        return std::nullopt;
    const int strip = now.width / 10;
    auto in_strips = [&](int x) { return x < strip || x >= now.width - strip; };
    // now = k * before + c per channel, by least squares over the strips.
    double k[3], c[3];
    bool changed = false;
    for (int ch = 0; ch < 3; ++ch) {
        const int shift = 16 - 8 * ch;
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int y = 0; y < now.height; ++y)
            for (int x = 0; x < now.width; ++x)
                if (in_strips(x)) {
                    const double a = before.at(x, y) >> shift & 0xff, b = now.at(x, y) >> shift & 0xff;
                    n += 1, sx += a, sy += b, sxx += a * a, sxy += a * b;
                    changed |= a != b;
                }
        const double var = sxx - sx * sx / n;
        k[ch] = var > 1e-9 ? (sxy - sx * sy / n) / var : 1.0;
        c[ch] = (sy - k[ch] * sx) / n;
    }
    if (!changed) return std::nullopt;  // no overlay: no dialog
    auto off_blend = [&](int x, int y) {
        for (int ch = 0; ch < 3; ++ch) {
            const int shift = 16 - 8 * ch;
            const double want = k[ch] * double(before.at(x, y) >> shift & 0xff) + c[ch];
            if (std::abs(double(now.at(x, y) >> shift & 0xff) - want) > 24) return true;
        }
        return false;
    };
    // The dialog's box: rows and columns with long stretches off the blend.
    constexpr int least = 40;
    std::vector<int> rows(std::size_t(now.height)), cols(std::size_t(now.width));
    for (int y = 0; y < now.height; ++y)
        for (int x = strip; x < now.width - strip; ++x)
            if (off_blend(x, y)) ++rows[std::size_t(y)], ++cols[std::size_t(x)];
    int x0 = now.width, x1 = -1, y0 = now.height, y1 = -1;
    for (int y = 0; y < now.height; ++y)
        if (rows[std::size_t(y)] >= least) y0 = std::min(y0, y), y1 = std::max(y1, y);
    for (int x = 0; x < now.width; ++x)
        if (cols[std::size_t(x)] >= least) x0 = std::min(x0, x), x1 = std::max(x1, x);
    if (x1 - x0 < 150 || y1 - y0 < 100) return std::nullopt;
    // The filled button: runs of at least 24 saturated pixels in the lowest
    // third of the dialog.
    int bx0 = now.width, bx1 = -1, by0 = now.height, by1 = -1;
    for (int y = y1 - (y1 - y0) / 3; y <= y1; ++y)
        for (int x = x0, run = 0; x <= x1; ++x) {
            run = saturation(now.at(x, y)) > 60 ? run + 1 : 0;
            if (run == 24) bx0 = std::min(bx0, x - 23), by0 = std::min(by0, y), by1 = std::max(by1, y);
            if (run >= 24) bx1 = std::max(bx1, x);
        }
    if (bx1 < 0 || by1 - by0 < 10) return std::nullopt;
    return Point{(bx0 + bx1) / 2, (by0 + by1) / 2};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bv_screens_run_demo PROGRAM\n");
        return 2;
    }
    const std::string program = fs::absolute(argv[1]).string();
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction a{};
        a.sa_handler = on_signal;
        sigaction(s, &a, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/belvantor-demo-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) return std::fprintf(stderr, "run: cannot make a folder in /tmp: %s\n", std::strerror(errno)), 1;
    const fs::path base = made;
    const fs::path picture = base / "second-window.png";
    int code = 0;
    try {
        step(own_network() ? "made a network of its own with only loopback, for both instances"
                           : "no network of its own (needs root): both instances talk over 127.0.0.1 only");
        XServer first_x("1280x720x24", base / "xvfb-first.log");
        XServer second_x("1280x800x24", base / "xvfb-second.log");
        XClient first_screen(first_x.display()), second_screen(second_x.display());
        constexpr std::uint32_t background = 0x6a3d9a;
        first_screen.paint_root(background);
        step("started two private X servers: " + first_x.display() + " for the host (background #6a3d9a), " +
             second_x.display() + " for the controller");

        const std::string password = new_password();
        const fs::path first_tmp = instance_folder(base, "first", password, true);
        const fs::path second_tmp = instance_folder(base, "second", std::nullopt, false);
        auto instance = [&](const fs::path& tmp, const std::string& display) {
            return Child::Options{.argv = {program},
                                  .set = {{"BELVANTOR_TEST_MODE", "1"}, {"TMPDIR", tmp.string()}, {"DISPLAY", display}},
                                  // The settings key is the file beside app.json.
                                  .unset = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
                                  .log = tmp / "program.log"};
        };

        // What went wrong with an instance, with the end of its log.
        auto story = [](std::string what, fs::path tmp) {
            return [what = std::move(what), log = tmp / "program.log"] { return what + ":\n" + tail(log); };
        };

        Child first(instance(first_tmp, first_x.display()));
        const xcb_window_t first_window = wait_until(
            60s, [&] { return first.running() ? first_screen.program_window() : 0; },
            story("the first instance showed no window", first_tmp));
        const int port = wait_until(
            60s,
            [&] {
                // The host's first port or one of the next four.
                for (int p : listening_ports(first.pid()))
                    if (p >= 47810 && p <= 47814) return p;
                return 0;
            },
            story("the first instance does not host", first_tmp));
        step("started the first instance on " + first_x.display() + ": it hosts that screen on 127.0.0.1:" +
             std::to_string(port) + " with a fixed password of this run (sealed in its app.json)");

        Child second(instance(second_tmp, second_x.display()));
        const xcb_window_t second_window = wait_until(
            60s, [&] { return second.running() ? second_screen.program_window() : 0; },
            story("the second instance showed no window", second_tmp));
        const Area g = second_screen.geometry(second_window);
        pause_for(1500ms);  // its first frames
        step("started the second instance on " + second_x.display());

        const Area first_g = first_screen.geometry(first_window);
        const Shot first_before = first_screen.shot(first_g);
        auto xdotool = [&](std::vector<std::string> args, int stdin_fd = -1) {
            args.insert(args.begin(), "xdotool");
            Child tool(Child::Options{.argv = args, .set = {{"DISPLAY", second_x.display()}}, .stdin_fd = stdin_fd});
            if (tool.wait() != 0) throw Failed{"xdotool failed (./setup installs it)"};
        };
        const std::string target = "127.0.0.1:" + std::to_string(port);
        // A click on the page's margin makes the window the active one; the
        // partner field has the keys. The password goes through a pipe, so
        // that no process list shows it.
        xdotool({"windowfocus", "--sync", std::to_string(second_window)});
        xdotool({"mousemove", "--sync", std::to_string(g.x + 4), std::to_string(g.y + 4), "click", "1", "type",
                 "--delay", "30", target});
        xdotool({"key", "Return"});
        {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) throw Failed{"no pipe"};
            const bool written = ::write(fds[1], password.data(), password.size()) == ssize_t(password.size());
            ::close(fds[1]);
            if (!written) throw Failed{"cannot pass the password"};
            xdotool({"type", "--delay", "30", "--file", "-"}, fds[0]);
            ::close(fds[0]);
        }
        xdotool({"key", "Return"});
        step("typed " + target + " and the password into the second instance's fields and pressed Enter");

        const Point accept = wait_until(
            60s, [&] { return find_accept(first_before, first_screen.shot(first_g)); },
            story("the first instance showed no prompt", first_tmp));
        Child click(Child::Options{.argv = {"xdotool", "mousemove", "--sync", std::to_string(first_g.x + accept.x),
                                            std::to_string(first_g.y + accept.y), "click", "1"},
                                   .set = {{"DISPLAY", first_x.display()}}});
        if (click.wait() != 0) throw Failed{"xdotool failed"};
        step("the first instance asked whether to let the second in: clicked its accept button");

        // The first's screen in the second's window: much of it in the
        // first screen's background.
        wait_until(
            60s,
            [&] {
                const Shot s = second_screen.shot(g);
                long n = 0;
                for (auto px : s.pixels) n += near(px, background, 10);
                return n * 8 >= long(s.pixels.size());
            },
            story("the second instance does not show the first's screen", second_tmp));
        // A moment for the picture to settle (the first's banner for the
        // session), then the picture of the window.
        pause_for(2s);
        save_png(second_screen.shot(g), picture);
        step("the second instance shows the first's screen: saved its window");

        second.stop();
        first.stop();
        second_x.stop();
        first_x.stop();
        step("stopped both instances and the X servers");
    } catch (const Failed& f) {
        std::fprintf(stderr, "run: %s\n", f.what.c_str());
        code = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "run: %s\n", e.what());
        code = 1;
    }
    // The instances' keys, settings and data go; on success everything but
    // the picture, on a failure the logs stay for a look.
    std::error_code ec;
    for (const char* name : {"first", "second"}) fs::remove_all(base / name / "belvantor-test", ec);
    if (code == 0) {
        for (const auto& entry : fs::directory_iterator(base, ec))
            if (entry.path() != picture) fs::remove_all(entry.path(), ec);
        std::printf("run: the second instance's window: %s\n", picture.c_str());
    } else {
        std::fprintf(stderr, "run: the logs are in %s\n", base.c_str());
    }
    return code;
}
