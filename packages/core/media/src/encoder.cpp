/*
 * Encodes NV12 frames to H.264 with libx264 on a worker thread and reports progress as events.
 * encode() queues a frame, the worker turns it into packets, and a second thread passes the event
 * types to the sink; the owner then gives each type to handle_event(), which counts an input
 * credit or returns the next output. One mutex guards the queues, the pending rate and the stop
 * flag, while the credits and the key frame request belong to the source thread alone.
 */
#include "bv/media/encoder.hpp"
#include "bv/media/stages.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
}

namespace bv::media {

RateControl rate_control_from(std::optional<std::string_view> bv_rc) {
    if (bv_rc == "cbr") return RateControl::ConstantBitrate;
    if (bv_rc == "vbr") return RateControl::Unconstrained;
    return RateControl::PeakConstrained;
}

// Anything below 100 kbit/s is raised to it: 50 gives 100000 bits per second.
std::uint32_t requested_bits_per_second(std::uint32_t kbps) { return std::max(kbps, 100u) * 1000; }

// The key frame distance in frames: 60 fps and 10 seconds give 600. Zeros count as 1, so the
// result is not 0 for them.
std::uint32_t gop_size(std::uint32_t fps, std::uint32_t keyframe_secs) {
    return std::max(fps, 1u) * std::max(keyframe_secs, 1u);
}

RateSettings rate_settings(RateControl mode, std::uint32_t bps, std::uint32_t fps) {
    // Every mode keeps a VBV buffer: without one the encoder's rate follows a
    // change only over many seconds. The buffer is at most half a second and the
    // peak at most a fifth above the mean, so a new rate holds within a
    // second; the buffer is never below two frames' worth.
    std::int64_t b = bps;
    // At 500000 bit/s and 60 fps two frames are 16666 bits, so PeakConstrained takes the half
    // second, 250000. At 2 fps they are 500000 and win over it.
    std::int64_t two_frames = 2 * b / std::max<std::int64_t>(fps, 1);
    switch (mode) {
    case RateControl::ConstantBitrate: return {b, b, std::max(two_frames, b / 4)};
    case RateControl::PeakConstrained: return {b, b, std::max(two_frames, b / 2)};
    case RateControl::Unconstrained: return {b, b + b / 5, std::max(two_frames, b / 2)};
    }
    return {b, b, b / 2};
}

namespace {

struct Input {
    FramePtr frame;
    bool key = false;
};

void apply_rate(AVCodecContext& c, const RateSettings& r) {
    c.bit_rate = r.bit_rate;
    c.rc_max_rate = r.max_rate;
    // The context's field is an int, so a larger 64-bit buffer size is capped instead of wrapping.
    c.rc_buffer_size = int(std::min<std::int64_t>(r.buffer_bits, INT32_MAX));
}

}  // namespace

struct H264Encoder::State {
    CodecContextPtr ctx;  // the worker's alone once open
    std::string name;
    RateControl mode = RateControl::PeakConstrained;
    std::uint32_t fps = 60;
    bool debug_bitrate = false;
    EventSink sink;

    // Source thread only.
    std::uint32_t input_credits = 0;
    bool key_pending = false;

    std::mutex mutex;
    std::condition_variable work;    // inputs or stopping
    std::condition_variable events_ready;
    std::deque<Input> inputs;
    std::deque<MediaResult<EncodedFrame>> outputs;
    std::deque<std::uint32_t> events;
    std::optional<RateSettings> new_rate;
    bool stopping = false;

    std::thread worker;
    std::thread event_pump;

    void post_event(std::uint32_t type) {
        std::lock_guard lock(mutex);
        events.push_back(type);
        events_ready.notify_one();
    }

    // The output is queued before its event, so whoever handles the event finds it there. Only the
    // worker calls this, which keeps the outputs in encoding order; an error is its last output,
    // since it returns after posting one.
    void post_output(MediaResult<EncodedFrame> out) {
        {
            std::lock_guard lock(mutex);
            outputs.push_back(std::move(out));
        }
        post_event(event_have_output);
    }

    // The encoder's own work, as a hardware transform does it off the
    // caller's thread: take an input, ask for the next, encode, tell.
    void run_worker() {
        name_this_thread("h264-encoder");
        auto packet = make_packet();
        if (!packet) return post_output(std::unexpected(MediaError::from(packet.error())));
        // The first credit. One more follows for each input taken, so a caller that keeps to its
        // credits has at most one frame waiting while another is encoded.
        post_event(event_need_input);
        for (;;) {
            Input in;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return stopping || !inputs.empty(); });
                // Stopping wins over queued inputs, which are dropped unencoded.
                if (stopping) return;
                in = std::move(inputs.front());
                inputs.pop_front();
                // The rate changes here, between two frames, because the context is the worker's
                // alone. Several changes since the last frame collapse into the newest, and
                // without a new frame none is applied.
                if (new_rate) {
                    apply_rate(*ctx, *new_rate);
                    new_rate.reset();
                }
            }
            post_event(event_need_input);
            // Sample times are 100 ns units: a tenth of one is the frame's microseconds.
            stamp_stage(Stage::encoder_input, std::uint64_t(in.frame->pts / 10));
            // NONE leaves the choice of picture type to the encoder, so key frames at the regular
            // distance still come.
            in.frame->pict_type = in.key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            if (auto ok = av_check(avcodec_send_frame(ctx.get(), in.frame.get()), "avcodec_send_frame"); !ok)
                return post_output(std::unexpected(MediaError::from(ok.error())));
            // The encoder holds its own reference for as long as it needs the picture; keeping
            // this one would only hold the buffer longer.
            in.frame.reset();
            for (;;) {
                // A frame may yield no packet or several; EAGAIN says the encoder wants another
                // frame first.
                int rc = avcodec_receive_packet(ctx.get(), packet->get());
                if (rc == AVERROR(EAGAIN)) break;
                if (rc < 0) return post_output(std::unexpected(MediaError::from({"avcodec_receive_packet", rc})));
                AVPacket& p = **packet;
                stamp_stage(Stage::encoder_output, std::uint64_t(p.pts / 10));
                // The bytes are copied out because the unref below releases the packet's buffer
                // for the next round.
                EncodedFrame out{{p.data, p.data + p.size}, p.pts, (p.flags & AV_PKT_FLAG_KEY) != 0};
                av_packet_unref(&p);
                post_output(std::move(out));
            }
        }
    }

    void run_event_pump() {
        name_this_thread("h264-encoder-events");
        for (;;) {
            std::uint32_t type;
            {
                std::unique_lock lock(mutex);
                events_ready.wait(lock, [&] { return stopping || !events.empty(); });
                if (stopping) return;
                type = events.front();
                events.pop_front();
            }
            // Called without the lock, so a slow sink doesn't hold up the worker. False ends this
            // thread for good, though the worker goes on.
            if (!sink(type)) return;
        }
    }
};

MediaResult<H264Encoder::Created> H264Encoder::create(const EncoderSettings& settings, EventSink events) {
    auto codec = find_encoder("libx264");
    if (!codec) return media_error("no H.264 encoder: libavcodec was built without libx264");
    auto ctx = lift(make_codec_context(**codec));
    if (!ctx) return std::unexpected(ctx.error());
    AVCodecContext& c = **ctx;
    std::uint32_t fps = std::max(settings.fps, 1u);
    c.width = int(settings.width);
    c.height = int(settings.height);
    c.pix_fmt = AV_PIX_FMT_NV12;
    c.time_base = {1, 10'000'000};  // sample times in 100 ns units
    c.framerate = {int(fps), 1};
    c.gop_size = int(gop_size(fps, settings.keyframe_secs));
    // Without B-frames packets leave in the order the frames went in, and no frame waits for a
    // later one.
    c.max_b_frames = 0;
    c.profile = FF_PROFILE_H264_HIGH;
    c.colorspace = AVCOL_SPC_BT709;
    c.color_primaries = AVCOL_PRI_BT709;
    c.color_trc = AVCOL_TRC_BT709;
    c.color_range = AVCOL_RANGE_MPEG;
    // Slice threads: beyond 4 the hand-offs between them cost more time per
    // frame than the slices save, at 1080p (the glass benchmark).
    c.thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    apply_rate(c, rate_settings(settings.rate_control, requested_bits_per_second(settings.kbps), fps));

    // The settings the encoder may refuse, by label; what it leaves unused in
    // the options was refused.
    struct Option {
        const char* label;
        const char* key;
        const char* value;
    };
    static constexpr Option options[] = {
        {"low latency", "tune", "zerolatency"},
        {"no lookahead", "rc-lookahead", "0"},
        {"key frames are IDR", "forced-idr", "1"},
        {"speed", "preset", "ultrafast"},
    };
    AvDictionary dict;
    for (const Option& o : options)
        if (auto ok = lift(dict.set(o.key, o.value)); !ok) return std::unexpected(ok.error());
    if (auto ok = lift(av_check(avcodec_open2(&c, *codec, dict.out()), "avcodec_open2")); !ok)
        return std::unexpected(ok.error());
    std::vector<std::string> refused;
    // A refused option is not an error: its label goes back to the caller and the encoder runs
    // without it.
    for (const Option& o : options)
        if (dict.get(o.key)) refused.emplace_back(o.label);

    auto s = std::make_unique<State>();
    s->ctx = std::move(*ctx);
    s->name = (*codec)->long_name ? (*codec)->long_name : (*codec)->name;
    s->mode = settings.rate_control;
    s->fps = fps;
    s->debug_bitrate = settings.debug_bitrate;
    s->sink = std::move(events);
    // The threads keep this plain address. It stays valid when the H264Encoder is moved, since
    // only the pointer to the State moves.
    State* st = s.get();
    try {
        s->worker = std::thread([st] { st->run_worker(); });
        s->event_pump = std::thread([st] { st->run_event_pump(); });
    } catch (const std::system_error& e) {
        {
            // Reached with the worker running when only the second thread failed to start. It must
            // be stopped and joined, as destroying a joinable std::thread ends the program.
            std::lock_guard lock(s->mutex);
            s->stopping = true;
        }
        s->work.notify_all();
        s->events_ready.notify_all();
        if (s->worker.joinable()) s->worker.join();
        return media_error(std::string("cannot start the encoder's threads: ") + e.what());
    }
    return Created{H264Encoder(std::move(s)), std::move(refused)};
}

H264Encoder::H264Encoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;

// Waits for the frame being encoded and for a running sink call, then drops what is still queued.
// The sink must therefore not destroy the encoder: its thread would join itself.
H264Encoder::~H264Encoder() {
    // A moved-from encoder has no state and no threads to end.
    if (!s_) return;
    {
        std::lock_guard lock(s_->mutex);
        s_->stopping = true;
        s_->inputs.clear();
    }
    s_->work.notify_all();
    s_->events_ready.notify_all();
    s_->worker.join();
    s_->event_pump.join();
}

const std::string& H264Encoder::name() const { return s_->name; }
std::uint32_t H264Encoder::input_credits() const { return s_->input_credits; }

// Queues the frame without checking for credits; keeping to input_credits() is the caller's part.
// Times are in 100 ns units.
MediaResult<void> H264Encoder::encode(const AVFrame& nv12, std::int64_t sample_time, std::int64_t duration) {
    auto f = lift(make_frame());
    if (!f) return std::unexpected(f.error());
    // A reference, not a copy: the ring slot keeps its picture until the
    // slot comes round again, and then gets a buffer of its own.
    if (auto ok = lift(av_check(av_frame_ref(f->get(), &nv12), "av_frame_ref")); !ok)
        return std::unexpected(ok.error());
    (*f)->pts = sample_time;
    (*f)->pkt_duration = duration;
    {
        std::lock_guard lock(s_->mutex);
        s_->inputs.push_back({std::move(*f), s_->key_pending});
    }
    s_->work.notify_one();
    // Cleared only once the frame is queued, so a failure above leaves the key frame request for
    // the next frame.
    s_->key_pending = false;
    // The test keeps a frame sent without a credit from wrapping the unsigned count.
    if (s_->input_credits > 0) --s_->input_credits;
    return {};
}

// Call it on the source thread, as the credits have no lock. Each output event takes one output
// from the queue; an encoding failure comes out here as the error, and unknown types give nothing.
MediaResult<std::optional<EncodedFrame>> H264Encoder::handle_event(std::uint32_t type) {
    if (type == event_need_input) {
        ++s_->input_credits;
        return std::nullopt;
    }
    if (type != event_have_output) return std::nullopt;
    std::lock_guard lock(s_->mutex);
    if (s_->outputs.empty()) return std::nullopt;
    MediaResult<EncodedFrame> out = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    if (!out) return std::unexpected(out.error());
    return std::optional<EncodedFrame>(std::move(*out));
}

// Only leaves the rate for the worker, which applies it before the next frame it takes; success
// here doesn't mean it is in force yet.
MediaResult<void> H264Encoder::set_bitrate(std::uint32_t kbps) {
    RateSettings r = rate_settings(s_->mode, requested_bits_per_second(kbps), s_->fps);
    {
        std::lock_guard lock(s_->mutex);
        s_->new_rate = r;
    }
    if (s_->debug_bitrate) std::printf("set_bitrate %u: modifiable true, result ok\n", kbps);
    return {};
}

// Holds for the next frame given to encode(); repeated calls before it still make one key frame.
void H264Encoder::force_key_frame() { s_->key_pending = true; }

}  // namespace bv::media
