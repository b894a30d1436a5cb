/*
 * Runs a private Xvfb as a child process and draws test pictures on its root window. The server's
 * constructor returns only once Xvfb has reported its display number through a pipe, so a painter
 * can then connect to that display. The painter batches xcb requests and ends each drawing call
 * with a round trip; moving pictures are drawn under a server grab, so other clients never see a
 * half-drawn step. Failures to start or connect abort with a message.
 */
#include "support/x_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/xorshift.hpp"

extern char** environ;

namespace bv::media::testing {

namespace {
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test X server: %s: %s\n", what, std::strerror(errno));
    std::abort();
}
}  // namespace

XServer::XServer(const char* screen) {
    // Inside a network namespace of its own the server sees none of the
    // other servers' listening sockets: it can take a display number that
    // another one holds and take over that server's socket file for every
    // process on the machine. Such tests start their servers first.
    struct stat own {}, first {};
    // Namespaces are told apart by inode number. If either stat fails, the comparison is skipped
    // and the start goes on.
    if (stat("/proc/thread-self/ns/net", &own) == 0 && stat("/proc/1/ns/net", &first) == 0 && own.st_ino != first.st_ino) {
        // die() prints the text for errno, and no system call failed here.
        errno = 0;
        die("started inside a network namespace of its own; start it before entering one");
    }
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp",
                          "-screen", "0", screen, nullptr};
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        // The server ends with the test program, even one that aborts, and
        // keeps none of its output streams open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl; a changed parent id shows
        // that it was already gone.
        if (getppid() != parent) _exit(1);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        close(fds[0]);
        execvp("Xvfb", const_cast<char**>(argv));
        // If exec fails, the child's exit closes the pipe's last write end, and the parent stops
        // at the missing display number.
        _exit(127);
    }
    pid_ = child;
    // While the parent held this write end open, a server that died early would never produce end
    // of file, and the read below would hang.
    close(fds[1]);
    char buf[32] = {};
    std::size_t n = 0;
    // The number may arrive in pieces, so reading goes on until a newline, end of file, an error
    // or 31 bytes.
    while (n < sizeof buf - 1) {
        ssize_t r = read(fds[0], buf + n, sizeof buf - 1 - n);
        if (r <= 0) break;
        n += std::size_t(r);
        if (std::memchr(buf, '\n', n)) break;
    }
    close(fds[0]);
    if (n == 0 || !std::memchr(buf, '\n', n)) die("Xvfb gave no display number");
    // "99\n" from the pipe becomes ":99".
    display_.assign(1, ':');
    display_.append(buf, std::strcspn(buf, "\n"));
}

XServer::~XServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child, so the server is gone when the destructor returns.
    waitpid(pid_, &status, 0);
}

Painter::Painter(const std::string& display) : display_(display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) die("painter cannot connect");
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = s->root;
    gc_ = xcb_generate_id(c_);
    // Foreground first, then graphics exposures switched off, in the order of the mask bits.
    std::uint32_t values[] = {0, 0};
    xcb_create_gc(c_, gc_, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
}

Painter::~Painter() { xcb_disconnect(c_); }

void Painter::add_monitor(const char* name, int x, int y, int w, int h) {
    // The form is width/mm x height/mm + x + y, with a quarter of the pixels as millimetres:
    // 1920x1080 at (0, 0) gives "1920/480x1080/270+0+0".
    std::string geometry = std::to_string(w) + "/" + std::to_string(w / 4) + "x" + std::to_string(h) + "/" +
                           std::to_string(h / 4) + "+" + std::to_string(x) + "+" + std::to_string(y);
    const char* argv[] = {"xrandr", "--display", display_.c_str(), "--setmonitor", name, geometry.c_str(), "none",
                          nullptr};
    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, "xrandr", nullptr, nullptr, const_cast<char**>(argv), environ); rc != 0) {
        // posix_spawnp returns its error code, while die() reads errno.
        errno = rc;
        die("cannot start xrandr");
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("xrandr --setmonitor");
}

void Painter::fill(int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
    xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
    // A round trip, so the drawing is done when this returns.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void Painter::step(int k) {
    // Under a grab, so no capture sees the old rectangle erased and the new
    // one not yet drawn.
    xcb_grab_server(c_);
    // Step 0 has nothing to erase. Step 3 blackens the rectangle at x = 148 and draws the white
    // one at x = 172; they overlap, so erasing must come first.
    if (k > 0) fill(rect_x(k - 1), rect_y, rect_w, rect_h, 0x000000);
    fill(rect_x(k), rect_y, rect_w, rect_h, 0xffffff);
    xcb_ungrab_server(c_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void Painter::scatter(int k, int width, int height) {
    // The same k gives the same picture. The multiplier is odd, so the seed is zero only when k +
    // 7 is zero, and zero is the one state that xorshift never leaves.
    XorShift next{2654435761u * std::uint32_t(k + 7)};
    for (int i = 0; i < 300; ++i) {
        std::uint32_t rgb = next() & 0xffffff;
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        // width must exceed 20 and height / 2 must exceed 12, or the modulus is not positive. At a
        // height of 1080, y runs from 540 to 1067, so a 12-pixel rectangle stays on the screen.
        xcb_rectangle_t r{std::int16_t(next() % std::uint32_t(width - 20)),
                          std::int16_t(height / 2 + int(next() % std::uint32_t(height / 2 - 12))), 20, 12};
        xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
    }
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void Painter::pan(int k, int width, int height, int x, int y, int side) {
    constexpr int stripe = 60;
    xcb_grab_server(c_);
    const int shift = (6 * k) % stripe;
    // Starts one stripe left of the shift, so the strip that opens at the left edge is covered
    // too.
    for (int left = shift - stripe, i = 0; left < width; left += stripe, ++i) {
        // A stripe keeps its colour as it moves: the picture pans.
        const int n = i - (6 * k) / stripe;
        const auto m = std::uint32_t(n * 2654435761u);
        // The mask 0x6f caps each channel at 111, so the white marker stands out against any
        // stripe.
        std::uint32_t rgb = (m >> 8 & 0x6f) << 16 | (m >> 16 & 0x6f) << 8 | (m >> 24 & 0x6f);
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        // Cuts stripes at both screen edges: a left of -30 becomes x = 0 with a width of 30.
        xcb_rectangle_t r{std::int16_t(std::max(left, 0)), 0, std::uint16_t(std::min(left + stripe, width) - std::max(left, 0)),
                          std::uint16_t(height)};
        xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
    }
    std::uint32_t white = 0xffffff;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &white);
    xcb_rectangle_t marker{std::int16_t(x), std::int16_t(y), std::uint16_t(side), std::uint16_t(side)};
    xcb_poly_fill_rectangle(c_, root_, gc_, 1, &marker);
    xcb_ungrab_server(c_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace bv::media::testing
