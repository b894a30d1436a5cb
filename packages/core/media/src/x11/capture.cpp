#include "bv/media/capture.hpp"
#include "bv/media/stages.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace bv::media {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double mode_refresh_hz(std::uint32_t dot_clock, std::uint16_t htotal, std::uint16_t vtotal,
                       bool double_scan, bool interlace) {
    double lines = vtotal;
    if (double_scan) lines *= 2;
    if (interlace) lines /= 2;
    if (dot_clock == 0 || htotal == 0 || lines == 0) return 60;
    return dot_clock / (double(htotal) * lines);
}

void order_outputs(std::vector<OutputInfo>& outputs) {
    std::stable_sort(outputs.begin(), outputs.end(), [](const OutputInfo& a, const OutputInfo& b) {
        bool ao = a.rect.left == 0 && a.rect.top == 0;
        bool bo = b.rect.left == 0 && b.rect.top == 0;
        if (ao != bo) return ao;
        if (a.rect.left != b.rect.left) return a.rect.left < b.rect.left;
        return a.rect.top < b.rect.top;
    });
}

namespace {

// Refresh rate of the first output of a monitor through its CRTC's mode.
double monitor_refresh(const XConnection& x, const xcb_randr_monitor_info_t* m,
                       const xcb_randr_get_screen_resources_current_reply_t* res) {
    if (!res || m->nOutput == 0) return 60;
    xcb_connection_t* c = x.get();
    xcb_randr_output_t output = xcb_randr_monitor_info_outputs(m)[0];
    XReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, output, res->config_timestamp), nullptr));
    if (!info || info->crtc == XCB_NONE) return 60;
    XReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, info->crtc, res->config_timestamp), nullptr));
    if (!crtc) return 60;
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res);
    int n = xcb_randr_get_screen_resources_current_modes_length(res);
    for (int i = 0; i < n; ++i) {
        if (modes[i].id != crtc->mode) continue;
        return mode_refresh_hz(modes[i].dot_clock, modes[i].htotal, modes[i].vtotal,
                               modes[i].mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN,
                               modes[i].mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE);
    }
    return 60;
}

bool has_randr_15(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present) return false;
    XReply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    return v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
}

// The root visual as BGRA bytes: TrueColor, depth 24 or 32, 32 bits per pixel.
MediaResult<void> check_visual(const XConnection& x) {
    const xcb_screen_t* s = x.screen();
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem && !visual; xcb_depth_next(&d)) {
        if (d.data->depth != s->root_depth) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == s->root_visual) visual = v.data;
    }
    int bpp = 0;
    const xcb_setup_t* setup = xcb_get_setup(x.get());
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == s->root_depth) bpp = f.data->bits_per_pixel;
    bool ok = visual && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
              (s->root_depth == 24 || s->root_depth == 32) && bpp == 32 &&
              visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff &&
              setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if (!ok)
        return media_error("the X screen is " + std::to_string(s->root_depth) + "-bit at " +
                           std::to_string(bpp) +
                           " bits per pixel; only 24- or 32-bit TrueColor in BGRA order can be captured");
    return {};
}

const char* require_extension(xcb_connection_t* c, xcb_extension_t* ext, const char* name) {
    const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
    return r && r->present ? nullptr : name;
}

}  // namespace

MediaResult<std::vector<OutputInfo>> list_outputs(const XConnection& x) {
    xcb_connection_t* c = x.get();
    std::vector<OutputInfo> out;
    if (has_randr_15(c)) {
        XReply<xcb_randr_get_monitors_reply_t> mons(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr));
        XReply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, x.root()), nullptr));
        if (mons) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                if (m->width == 0 || m->height == 0) continue;
                out.push_back({{m->x, m->y, m->width, m->height}, monitor_refresh(x, m, res.get())});
            }
        }
    }
    if (out.empty()) out.push_back({{0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels}, 60});
    if (auto ok = x.check(); !ok) return std::unexpected(ok.error());
    order_outputs(out);
    return out;
}

struct DesktopCapture::State {
    XConnection x;
    Rect monitor;
    double refresh_hz = 60;
    std::uint32_t width = 0, height = 0;
    std::string adapter;
    Nv12Converter converter;
    Nv12Ring ring;
    int shmid = -1;
    std::uint8_t* shm = nullptr;
    xcb_shm_seg_t seg = XCB_NONE;
    xcb_damage_damage_t damage = XCB_NONE;
    xcb_xfixes_region_t damaged_parts = XCB_NONE;  // what a subtract took from the damage
    std::uint8_t damage_event = 0;
    bool seen_picture = false;
    unsigned last_slot = 0;  // the ring slot of the last picture
    bool damaged = false;  // drawn on since the last image
    std::int64_t damage_seen_at = 0;  // when `damaged` was set, for the latency budget

    ~State() {
        if (seg != XCB_NONE) xcb_shm_detach(x.get(), seg);
        if (damage != XCB_NONE) xcb_damage_destroy(x.get(), damage);
        if (damaged_parts != XCB_NONE) xcb_xfixes_destroy_region(x.get(), damaged_parts);
        if (x.get()) xcb_flush(x.get());
        if (shm) shmdt(shm);
        if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
    }

    // Reads what the server sent and notes drawing on the screen. With
    // `image`, the sequence number of an image just taken, a report sent
    // before that request (the window's initial damage, drawing before the
    // image) is covered by the image and ignored.
    MediaResult<void> drain_events(std::optional<unsigned> image = std::nullopt) {
        while (XReply<xcb_generic_event_t> ev{xcb_poll_for_event(x.get())}) {
            if ((ev->response_type & 0x7f) != damage_event) continue;
            if (image && std::int16_t(std::uint16_t(ev->sequence - std::uint16_t(*image))) < 0) continue;
            if (!damaged) damage_seen_at = stage_now();
            damaged = true;
        }
        return x.check();
    }
};

MediaResult<DesktopCapture> DesktopCapture::open(XConnection x, unsigned display) {
    xcb_connection_t* c = x.get();
    if (const char* missing = require_extension(c, &xcb_shm_id, "MIT-SHM")
                                  ?: require_extension(c, &xcb_damage_id, "DAMAGE")
                                  ?: require_extension(c, &xcb_xfixes_id, "XFIXES"))
        return media_error(std::string("the X server has no ") + missing + " extension");
    if (auto ok = check_visual(x); !ok) return std::unexpected(ok.error());
    auto outputs = list_outputs(x);
    if (!outputs) return std::unexpected(outputs.error());
    if (display >= outputs->size()) return media_error("no such monitor on this X screen");
    const OutputInfo& o = (*outputs)[display];
    std::uint32_t w = std::uint32_t(o.rect.width) & ~1u, h = std::uint32_t(o.rect.height) & ~1u;
    auto converter = Nv12Converter::create(int(w), int(h));
    if (!converter) return std::unexpected(converter.error());
    auto ring = Nv12Ring::create(int(w), int(h));
    if (!ring) return std::unexpected(ring.error());
    const xcb_setup_t* setup = xcb_get_setup(c);
    std::string vendor(xcb_setup_vendor(setup), std::size_t(xcb_setup_vendor_length(setup)));
    auto s = std::unique_ptr<State>(new State{std::move(x), o.rect, o.refresh_hz, w, h,
                                              "X server: " + vendor, std::move(*converter),
                                              std::move(*ring)});
    c = s->x.get();

    XReply<xcb_damage_query_version_reply_t> dv(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!dv) return media_error("the X server's DAMAGE extension does not answer");
    s->damage_event = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    // Regions need XFixes 2; the damage extension asks for it as well.
    XReply<xcb_xfixes_query_version_reply_t> fv(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (!fv || fv->major_version < 2) return media_error("the X server's XFIXES extension is older than 2.0");
    s->damaged_parts = xcb_generate_id(c);
    if (auto ok = s->x.check(xcb_xfixes_create_region_checked(c, s->damaged_parts, 0, nullptr), "XFIXES region");
        !ok) {
        s->damaged_parts = XCB_NONE;
        return std::unexpected(ok.error());
    }

    std::size_t bytes = std::size_t(w) * h * 4;
    s->shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s->shmid < 0) return media_error(std::string("shared memory for the capture: ") + std::strerror(errno));
    void* mem = shmat(s->shmid, nullptr, 0);
    if (mem == reinterpret_cast<void*>(-1)) {
        return media_error(std::string("shared memory for the capture: ") + std::strerror(errno));
    }
    s->shm = static_cast<std::uint8_t*>(mem);
    s->seg = xcb_generate_id(c);
    if (auto ok = s->x.check(xcb_shm_attach_checked(c, s->seg, std::uint32_t(s->shmid), 0), "MIT-SHM attach");
        !ok) {
        s->seg = XCB_NONE;
        return std::unexpected(ok.error());
    }
    // Attached on both sides: the segment goes once both let go of it.
    shmctl(s->shmid, IPC_RMID, nullptr);
    s->shmid = -1;

    s->damage = xcb_generate_id(c);
    if (auto ok = s->x.check(xcb_damage_create_checked(c, s->damage, s->x.root(),
                                                       XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                             "DAMAGE create");
        !ok) {
        s->damage = XCB_NONE;
        return std::unexpected(ok.error());
    }
    return DesktopCapture(std::move(s));
}

DesktopCapture::DesktopCapture(std::unique_ptr<State> s) : s_(std::move(s)) {}
DesktopCapture::DesktopCapture(DesktopCapture&&) noexcept = default;
DesktopCapture& DesktopCapture::operator=(DesktopCapture&&) noexcept = default;
DesktopCapture::~DesktopCapture() = default;

MediaResult<std::optional<Picture>> DesktopCapture::acquire_frame(int timeout_ms, int wake_fd) {
    State& s = *s_;
    xcb_connection_t* c = s.x.get();
    if (s.seen_picture) {
        if (auto ok = s.drain_events(); !ok) return std::unexpected(ok.error());
        if (!s.damaged) {
            // A negative descriptor is skipped by poll.
            pollfd p[2] = {{s.x.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            int n = poll(p, 2, std::max(timeout_ms, 0));
            if (n < 0 && errno != EINTR) return media_error(std::string("poll: ") + std::strerror(errno));
            if (auto ok = s.drain_events(); !ok) return std::unexpected(ok.error());
            if (!s.damaged) return std::optional<Picture>();
        }
    }
    const std::int64_t damage_seen_at = s.seen_picture ? s.damage_seen_at : 0;
    s.damaged = false;
    // Reset the damage before taking the image, so drawing after this point
    // reports again; what it held says which part of the screen changed.
    const auto subtract = xcb_damage_subtract_checked(c, s.damage, XCB_NONE, s.damaged_parts);
    XReply<xcb_xfixes_fetch_region_reply_t> parts(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, s.damaged_parts), nullptr));
    if (auto ok = s.x.check(subtract, "DAMAGE subtract"); !ok) return std::unexpected(ok.error());
    // The changed box in the monitor's coordinates, on even lines and columns.
    Nv12Converter::Region box{0, 0, int(s.width), int(s.height)};
    if (s.seen_picture && parts) {
        const auto& e = parts->extents;
        const int left = std::max(0, int(e.x) - s.monitor.left) & ~1;
        const int top = std::max(0, int(e.y) - s.monitor.top) & ~1;
        const int right = std::min(int(s.width), (int(e.x) + int(e.width) - s.monitor.left + 1) & ~1);
        const int bottom = std::min(int(s.height), (int(e.y) + int(e.height) - s.monitor.top + 1) & ~1);
        // Nothing in this monitor (drawing on another one): an empty box.
        box = right > left && bottom > top ? Nv12Converter::Region{left, top, right - left, bottom - top}
                                           : Nv12Converter::Region{0, 0, 0, 0};
    }
    const bool whole = box.width == int(s.width) && box.height == int(s.height);
    if (box.width == 0) {
        // Drawn elsewhere only: no new picture of this monitor.
        if (auto ok = s.drain_events(subtract.sequence); !ok) return std::unexpected(ok.error());
        return std::optional<Picture>();
    }
    xcb_generic_error_t* err = nullptr;
    xcb_shm_get_image_cookie_t cookie =
        xcb_shm_get_image(c, s.x.root(), std::int16_t(s.monitor.left + box.left), std::int16_t(s.monitor.top + box.top),
                          std::uint16_t(box.width), std::uint16_t(box.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.seg, 0);
    XReply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(c, cookie, &err));
    if (!img) {
        MediaError e = x_error("MIT-SHM GetImage", err);
        std::free(err);
        if (auto ok = s.x.check(); !ok) return std::unexpected(ok.error());
        return std::unexpected(e);
    }
    // A report sent before the image covers drawing that the image holds;
    // for a part of the screen only drawing before the subtract is sure to
    // be in it.
    if (auto ok = s.drain_events(whole ? cookie.sequence : subtract.sequence); !ok) return std::unexpected(ok.error());
    Picture pic;
    pic.present_time = std::uint64_t(monotonic_ns());
    pic.damage_seen_at = damage_seen_at;
    pic.captured_at = stages_watched() ? std::int64_t(pic.present_time) : 0;
    auto f = s.ring.take(pic.slot);
    if (!f) return std::unexpected(f.error());
    if (!whole) {
        // The rest of the picture is the last one's.
        if (auto ok = lift(av_check(av_frame_copy(&f->get(), &s.ring.frame(s.last_slot)), "av_frame_copy")); !ok)
            return std::unexpected(ok.error());
    }
    if (auto ok = s.converter.convert_region(s.shm, box.width * 4, *f, box); !ok) return std::unexpected(ok.error());
    pic.converted_at = stage_now();
    s.seen_picture = true;
    s.last_slot = pic.slot;
    return pic;
}

const AVFrame& DesktopCapture::frame(unsigned slot) const { return s_->ring.frame(slot); }
const std::string& DesktopCapture::adapter() const { return s_->adapter; }
double DesktopCapture::refresh_hz() const { return s_->refresh_hz; }
Rect DesktopCapture::monitor() const { return s_->monitor; }
std::uint32_t DesktopCapture::width() const { return s_->width; }
std::uint32_t DesktopCapture::height() const { return s_->height; }

}  // namespace bv::media
