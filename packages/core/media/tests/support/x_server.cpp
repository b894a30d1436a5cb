#include "support/x_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/randr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/xorshift.hpp"
#include <cstring>

extern char** environ;

namespace bv::media::testing {

namespace {
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test X server: %s: %s\n", what, std::strerror(errno));
    std::abort();
}
}  // namespace

XServer::XServer(const char* screen) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp",
                          "-screen", "0", screen, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        errno = rc;
        die("cannot start Xvfb");
    }
    char buf[32] = {};
    std::size_t n = 0;
    while (n < sizeof buf - 1) {
        ssize_t r = read(fds[0], buf + n, sizeof buf - 1 - n);
        if (r <= 0) break;
        n += std::size_t(r);
        if (std::memchr(buf, '\n', n)) break;
    }
    close(fds[0]);
    if (n == 0 || !std::memchr(buf, '\n', n)) die("Xvfb gave no display number");
    display_.assign(1, ':');
    display_.append(buf, std::strcspn(buf, "\n"));
}

XServer::~XServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

Painter::Painter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) die("painter cannot connect");
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = s->root;
    gc_ = xcb_generate_id(c_);
    std::uint32_t values[] = {0, 0};
    xcb_create_gc(c_, gc_, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
}

Painter::~Painter() { xcb_disconnect(c_); }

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
    if (k > 0) fill(rect_x(k - 1), rect_y, rect_w, rect_h, 0x000000);
    fill(rect_x(k), rect_y, rect_w, rect_h, 0xffffff);
    xcb_ungrab_server(c_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void Painter::add_monitor(const char* name, int x, int y, int w, int h) {
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    if (!atom) die("intern atom");
    xcb_randr_monitor_info_t m{};
    m.name = atom->atom;
    m.x = std::int16_t(x);
    m.y = std::int16_t(y);
    m.width = std::uint16_t(w);
    m.height = std::uint16_t(h);
    m.width_in_millimeters = std::uint32_t(w) * 254 / 960;
    m.height_in_millimeters = std::uint32_t(h) * 286 / 1080;
    std::free(atom);
    xcb_generic_error_t* e = xcb_request_check(c_, xcb_randr_set_monitor_checked(c_, root_, &m));
    if (e) {
        std::free(e);
        errno = EINVAL;
        die("RandR SetMonitor");
    }
}

void Painter::scatter(int k, int width, int height) {
    XorShift next{2654435761u * std::uint32_t(k + 7)};
    for (int i = 0; i < 300; ++i) {
        std::uint32_t rgb = next() & 0xffffff;
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t r{std::int16_t(next() % std::uint32_t(width - 20)),
                          std::int16_t(height / 2 + int(next() % std::uint32_t(height / 2 - 12))), 20, 12};
        xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
    }
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace bv::media::testing
