#pragma once
// Pictures of one monitor of the X server as NV12 frames: MIT-SHM images of
// the monitor's rectangle, taken only when XDamage reports a change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bv/media/bgra_nv12.hpp"
#include "bv/media/error.hpp"
#include "bv/media/x11.hpp"

namespace bv::media {

struct Rect {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct OutputInfo {
    Rect rect;
    double refresh_hz = 60;  // from the monitor's mode, else 60
};

// The monitors from RandR 1.5 in their fixed order (the one at (0, 0) first,
// then by left, then by top); the root window as one monitor when RandR
// gives none.
MediaResult<std::vector<OutputInfo>> list_outputs(const XConnection& x);
void order_outputs(std::vector<OutputInfo>& outputs);

// Refresh rate of a mode: dot clock over the total pixels per frame; 60 when
// either is 0.
double mode_refresh_hz(std::uint32_t dot_clock, std::uint16_t htotal, std::uint16_t vtotal,
                       bool double_scan, bool interlace);

struct Picture {
    unsigned slot = 0;             // ring slot holding the NV12 frame
    std::uint64_t present_time = 0;  // monotonic nanoseconds when the image was taken
    // Stage moments for a latency budget (stages.hpp); 0 when nobody watches.
    std::int64_t damage_seen_at = 0, captured_at = 0, converted_at = 0;
};

class DesktopCapture {
public:
    // "no such monitor on this X screen" when `display` is past the last one.
    static MediaResult<DesktopCapture> open(XConnection x, unsigned display);
    DesktopCapture(DesktopCapture&&) noexcept;
    DesktopCapture& operator=(DesktopCapture&&) noexcept;
    ~DesktopCapture();

    // A new picture, or nothing when nothing was drawn within `timeout_ms`
    // or `wake_fd` (when not -1) turned readable first. The first call
    // always gives one.
    MediaResult<std::optional<Picture>> acquire_frame(int timeout_ms, int wake_fd = -1);
    const AVFrame& frame(unsigned slot) const;

    // The X server's vendor text, in place of a graphics adapter's name.
    const std::string& adapter() const;
    double refresh_hz() const;
    Rect monitor() const;
    // Size of every picture: the monitor's, cut to even numbers for NV12.
    std::uint32_t width() const;
    std::uint32_t height() const;

private:
    struct State;
    explicit DesktopCapture(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Monotonic nanoseconds: the clock of capture and encoding times.
std::int64_t monotonic_ns();

}  // namespace bv::media
