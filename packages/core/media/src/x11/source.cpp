#include "bv/media/source.hpp"
#include "bv/media/stages.hpp"

#include <sys/prctl.h>

#include <chrono>
#include <optional>

namespace bv::media {

SourceClock SourceClock::monotonic() { return {monotonic_ns, 1'000'000'000}; }

namespace {

using Receiver = Channel<SourceCommand>::Receiver;
using Sender = Channel<SourceCommand>::Sender;

// The finest timer slack the kernel gives threads (the default 50 µs),
// kept for this thread and given back at its end.
class FineTimer {
public:
    FineTimer() : old_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
        granted_ = old_ >= 0 && prctl(PR_SET_TIMERSLACK, 50'000UL, 0, 0, 0) == 0;
    }
    ~FineTimer() {
        if (granted_) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(old_), 0, 0, 0);
    }
    bool granted() const { return granted_; }

private:
    int old_;
    bool granted_ = false;
};

struct Running {
    SourceSettings settings;
    SourceClock clock;
    SourceEventSink& sink;
    DesktopCapture capture;
    H264Encoder encoder;
    SourcePacer pacer;
    PendingCaptures pending;
    std::optional<Picture> last;

    enum class End { Stop, Error };

    // One command; an error or a stop ends the thread.
    MediaResult<bool> handle(const SourceCommand& c) {
        switch (c.kind) {
        case 0: pacer.add_frame_credit(); break;
        case 1: encoder.force_key_frame(); break;
        case 2: (void)encoder.set_bitrate(c.payload); break;
        case 3: return false;
        case 4: {
            auto out = encoder.handle_event(c.payload);
            if (!out) return std::unexpected(out.error());
            if (*out) deliver(std::move(**out));
            break;
        }
        default: break;
        }
        return true;
    }

    void deliver(EncodedFrame f) {
        SourceFrame ev;
        ev.encoded_at = clock.now();
        if (auto p = pending.take(f.sample_time)) {
            ev.present_time = p->present_time;
            ev.captured_at = p->captured_at;
            ev.refine = p->refine;
        } else {
            ev.captured_at = ev.encoded_at;
        }
        ev.time_us = pacer.time_us(ev.captured_at);
        ev.key_frame = f.key_frame;
        ev.data = std::move(f.data);
        const auto frame_us = ev.time_us;
        sink(std::move(ev));
        stamp_stage(Stage::source_sent, frame_us);
    }

    // One pass of capturing; the wait before the next in microseconds.
    MediaResult<std::int64_t> capture_pass(Receiver& rx) {
        std::int64_t now = clock.now();
        std::int64_t wait = pacer.wait_before_capture(now, encoder.input_credits());
        if (wait > 0) return wait;
        // Every command ends the wait for drawing: an encoded frame that
        // came back meanwhile goes out at once, not when the wait is over.
        const bool may_wait = rx.arm_wake();
        auto pic = capture.acquire_frame(may_wait ? 10 : 0, rx.wake_fd());
        rx.disarm_wake();
        if (!pic) return std::unexpected(pic.error());
        std::int64_t t = clock.now();
        auto sample = pacer.plan(t, pic->has_value());
        if (!sample) return 0;
        const Picture& shown = *pic ? **pic : *last;
        if (auto ok = encoder.encode(capture.frame(shown.slot), sample->time, sample->duration); !ok)
            return std::unexpected(ok.error());
        if (stages_watched()) {
            const auto frame_us = pacer.time_us(t);
            if (*pic) {
                stamp_stage(Stage::damage_seen, frame_us, shown.damage_seen_at);
                stamp_stage(Stage::captured, frame_us, shown.captured_at);
                stamp_stage(Stage::converted, frame_us, shown.converted_at);
            }
            stamp_stage(Stage::submitted, frame_us);
        }
        pending.add(sample->time, {sample->repeat ? 0 : shown.present_time, t, sample->repeat});
        pacer.submitted(t, *sample);
        if (*pic) last = **pic;
        return 0;
    }

    // The main loop; nothing on a stop or a closed channel.
    MediaResult<void> run(Receiver& rx) {
        for (;;) {
            auto wait = capture_pass(rx);
            if (!wait) return std::unexpected(wait.error());
            auto deadline = *wait > 0 ? std::chrono::steady_clock::now() + std::chrono::microseconds(*wait)
                                      : net::Instant::min();
            auto got = rx.receive(deadline);
            if (got.status == Channel<SourceCommand>::Status::Closed) return {};
            if (got.status == Channel<SourceCommand>::Status::Timeout) continue;
            for (std::optional<SourceCommand> c = got.value; c; c = rx.try_receive()) {
                auto go_on = handle(*c);
                if (!go_on) return std::unexpected(go_on.error());
                if (!*go_on) return {};
            }
        }
    }
};

void run_video_source(SourceSettings settings, Sender self, Receiver rx, SourceEventSink sink,
                      SourceClock clock) {
    std::optional<MediaError> failure;
    {
        FineTimer timer;
        auto body = [&]() -> MediaResult<void> {
            auto x = XConnection::open(settings.x_display);
            if (!x) return std::unexpected(x.error());
            auto capture = DesktopCapture::open(std::move(*x), settings.display);
            if (!capture) return std::unexpected(capture.error());
            settings.fps = std::max(settings.fps, 1u);
            EncoderSettings es{capture->width(), capture->height(), settings.fps, settings.kbps,
                               settings.keyframe_secs, settings.rate_control, settings.debug_bitrate};
            auto created = H264Encoder::create(
                es, [tx = std::move(self)](std::uint32_t type) { return tx.send({4, type}); });
            if (!created) return std::unexpected(created.error());
            sink(SourceStarted{capture->adapter(), created->encoder.name(), created->refused,
                               capture->refresh_hz(), capture->monitor(), capture->width(),
                               capture->height(), timer.granted()});
            std::int64_t start = clock.now();
            Running r{settings,
                      clock,
                      sink,
                      std::move(*capture),
                      std::move(created->encoder),
                      SourcePacer(start, clock.frequency, settings.fps, settings.refine),
                      {},
                      {}};
            return r.run(rx);
        };
        if (auto ok = body(); !ok) failure = ok.error();
    }
    if (failure) sink(SourceFailed{failure->text});
}

void video_source_thread(SourceSettings settings, Sender self, Receiver rx, SourceEventSink sink,
                         SourceClock clock) {
    name_this_thread("video-source");
    // An unexpected failure (a sink that throws, memory running out) ends
    // the thread quietly, as a stop would, instead of the process.
    try {
        run_video_source(std::move(settings), std::move(self), std::move(rx), std::move(sink), std::move(clock));
    } catch (...) {
    }
}

}  // namespace

SourceHandle& SourceHandle::operator=(SourceHandle&& o) noexcept {
    if (this != &o) {
        stop();
        sender_ = std::move(o.sender_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

SourceHandle::~SourceHandle() { stop(); }

void SourceHandle::stop() {
    if (!thread_.joinable()) return;
    (void)sender_.send({3, 0});
    thread_.join();
}

MediaResult<SourceHandle> start_video_source(std::uint32_t fps, unsigned display, SourceEventSink sink) {
    SourceSettings s = SourceSettings::from_env();
    s.fps = fps;
    s.display = display;
    return start_video_source(std::move(s), std::move(sink));
}

MediaResult<SourceHandle> start_video_source(SourceSettings settings, SourceEventSink sink, SourceClock clock) {
    auto [tx, rx] = Channel<SourceCommand>::make();
    Sender self = tx;
    try {
        std::thread t(video_source_thread, std::move(settings), std::move(self), std::move(rx), std::move(sink),
                      std::move(clock));
        return SourceHandle(std::move(tx), std::move(t));
    } catch (const std::system_error& e) {
        return media_error(std::string("cannot start the video source thread: ") + e.what());
    }
}

}  // namespace bv::media
