#pragma once
// A private Xvfb for screen tests, and a small X client that paints on it.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>

namespace bv::media::testing {

// Xvfb on a display number the server picks, 1920x1080x24, no reset when
// clients leave. Aborts the test program when it cannot start.
class XServer {
public:
    explicit XServer(const char* screen = "1920x1080x24");
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Paints the root window: solid fills and a rectangle that moves.
class Painter {
public:
    explicit Painter(const std::string& display);
    // Adds a RandR monitor without an output, through the xrandr program.
    void add_monitor(const char* name, int x, int y, int w, int h);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // 0xRRGGBB over the rectangle; waits until the server has done it.
    void fill(int x, int y, int w, int h, std::uint32_t rgb);
    void clear(std::uint32_t rgb) { fill(0, 0, 1920, 1080, rgb); }
    // Step k of the moving rectangle: the previous step erased, this one drawn.
    void step(int k);
    // Step k of busier content: 300 small rectangles of changing colours in
    // the lower half, like text and icons redrawn.
    void scatter(int k, int width, int height);
    // Step k of a panning background (dark vertical stripes moving 6 pixels
    // a step, every channel below 0x70) with a white square of `side` at
    // (x, y) drawn over it, in one grab and one round trip.
    void pan(int k, int width, int height, int x, int y, int side);
    // Where step k puts the rectangle (the Y of the rest is the background's).
    static constexpr int rect_w = 240, rect_h = 160, rect_y = 400;
    static int rect_x(int k) { return 100 + 24 * k; }

private:
    std::string display_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace bv::media::testing
