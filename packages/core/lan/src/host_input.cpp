#include <bv/lan/host_input.hpp>

#include <bv/lan/input_stream.hpp>
#include <bv/runtime/first_of.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <deque>

namespace bv::lan {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
Instant now() { return std::chrono::steady_clock::now(); }
}  // namespace

void set_input_geometry(HostInputState& state, const InputGeometry& geometry) {
    std::lock_guard lock(state.mutex);
    state.geometry = geometry;
    state.geometry_known = true;
}

std::optional<InputGeometry> input_geometry(HostInputState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.geometry_known) return std::nullopt;
    return state.geometry;
}

std::optional<InjectedPointer> last_injected_pointer(HostInputState& state) {
    std::lock_guard lock(state.pointer_mutex);
    return state.last_injected;
}

std::string_view display(VideoLoopEnd end) {
    switch (end) {
        case VideoLoopEnd::SourceEnded: return "the video source ended";
        case VideoLoopEnd::SendFailed: return "a video frame could not be sent";
        case VideoLoopEnd::FeedbackEnded: return "the controller's feedback ended";
    }
    return "video ended";
}

std::string_view display(InputLoopEnd end) {
    switch (end) {
        case InputLoopEnd::Ended: return "input ended";
        case InputLoopEnd::TooManyEvents: return net::display(net::GateError::TooManyEvents);
        case InputLoopEnd::BadBatch: return "bad input batch: stopped";
    }
    return "input ended";
}

// ---------------------------------------------------------------------------
// The video loop: three branches on the caller's strand. The frame branch
// ends the loop; the feedback and rate branches run until it does.

namespace {

struct VideoLoop {
    VideoLoop(VideoFlows flows, std::size_t ring_limit, const asio::any_io_executor& executor)
        : sender(std::move(flows.video), ring_limit),
          cursor(std::move(flows.cursor)),
          feedback(std::move(flows.feedback)),
          room(executor),
          rate(net::new_rate_controller(video_initial_kbps, video_min_kbps, video_max_kbps, now())) {}

    VideoSender sender;
    std::optional<FlowSender> cursor;
    FeedbackReceiver feedback;
    session::WakeSignal room;  // an acknowledgement may have made room in the ring
    bool feedback_ended = false;
    net::RateController rate;
    // Encoded sizes of the frames awaiting acknowledgement, by increasing id.
    std::deque<std::pair<std::uint32_t, std::uint64_t>> sizes;
    VideoLoopResult result;
};

std::uint64_t take_size(VideoLoop& loop, std::uint32_t frame_id) {
    while (!loop.sizes.empty() && loop.sizes.front().first < frame_id) loop.sizes.pop_front();
    if (loop.sizes.empty() || loop.sizes.front().first != frame_id) return 0;
    const auto size = loop.sizes.front().second;
    loop.sizes.pop_front();
    return size;
}

// Waits until the ring has room; false when it never can.
awaitable<bool> wait_for_room(VideoLoop& loop) {
    if (loop.sender.has_room()) co_return true;
    net::rate_controller_pause(loop.rate, true, now());
    for (;;) {
        loop.room.arm();
        if (loop.sender.has_room() || loop.feedback_ended) break;
        co_await loop.room.wait();
    }
    net::rate_controller_pause(loop.rate, false, now());
    co_return loop.sender.has_room();
}

awaitable<void> frame_branch(VideoLoop& loop, VideoSource& source, HostInputState& input) {
    bool cursor_broken = false;
    for (;;) {
        if (!co_await wait_for_room(loop)) {
            loop.result.end = VideoLoopEnd::FeedbackEnded;
            co_return;
        }
        auto item = co_await source.next();
        if (!item) {
            loop.result.end = VideoLoopEnd::SourceEnded;
            co_return;
        }
        if (auto* frame = std::get_if<EncodedFrame>(&*item)) {
            auto id = co_await send_video_frame(loop.sender, *frame);
            if (!id) {
                loop.result.end = VideoLoopEnd::SendFailed;
                loop.result.error = id.error();
                co_return;
            }
            loop.sizes.emplace_back(*id, frame->data.size());
            ++loop.result.frames_sent;
        } else if (auto* pointer = std::get_if<net::PointerMessage>(&*item)) {
            if (!loop.cursor || cursor_broken) continue;
            auto sent = co_await send_pointer_message(*loop.cursor, *pointer);
            // A shape that cannot go is skipped; a failed write leaves the
            // cursor flow unusable.
            if (!sent && sent.error() != StreamError::BadShape && sent.error() != StreamError::TooLarge)
                cursor_broken = true;
        } else {
            set_input_geometry(input, std::get<InputGeometry>(*item));
        }
    }
}

awaitable<void> feedback_branch(VideoLoop& loop, VideoSource& source) {
    for (;;) {
        auto value = co_await loop.feedback.receive();
        auto* feedback = std::get_if<net::VideoFeedback>(&value);
        if (!feedback) break;
        if (auto* decoded = std::get_if<net::VideoFeedback::Decoded>(&feedback->value)) {
            const auto at = now();
            auto delay = loop.sender.acknowledge(decoded->frame_id, at);
            // Acknowledgements of ids never handed out are ignored.
            if (delay && *delay) {
                net::push_frame_sample(loop.rate, **delay, take_size(loop, decoded->frame_id));
                ++loop.result.frames_acked;
                source.frame_acknowledged(decoded->frame_id, **delay);
            }
            loop.room.notify();
        } else if (std::holds_alternative<net::VideoFeedback::DecodeFailed>(feedback->value)) {
            source.request_key_frame();
        } else {
            source.next_display();
        }
    }
    loop.feedback_ended = true;
    loop.room.notify();
    // The frame branch ends the loop.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(tuple_awaitable);
}

awaitable<void> rate_branch(VideoLoop& loop, VideoSource& source) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(rate_update_interval);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec) co_return;
        auto decision = net::rate_controller_update(loop.rate, now());
        if (decision.commit) source.set_bitrate(decision.target);
    }
}

}  // namespace

awaitable<VideoLoopResult> send_video(VideoFlows flows, std::size_t ring_limit, VideoSource& source,
                                      HostInputState& input) {
    VideoLoop loop(std::move(flows), ring_limit, co_await asio::this_coro::executor);
    auto frames = frame_branch(loop, source, input);
    auto feedback = feedback_branch(loop, source);
    auto rate = rate_branch(loop, source);
    auto all = runtime::first_of(std::move(frames), std::move(feedback), std::move(rate));
    (void)co_await std::move(all);
    loop.result.ring = loop.sender.ring();
    loop.result.rate = loop.rate;
    co_return std::move(loop.result);
}

// ---------------------------------------------------------------------------
// The input loop.

namespace {

// Nothing while input goes on; otherwise why it stops.
std::optional<InputLoopEnd> take_batch(HostInputState& input, InputInjector& injector, ByteView bytes) {
    auto records = net::decode_input_batch(bytes);
    if (!records) return InputLoopEnd::BadBatch;
    auto applied = apply_input_batch(input, *records, now());
    if (!applied) return InputLoopEnd::TooManyEvents;
    if (*applied && !(*applied)->records.empty()) injector.inject((*applied)->records, (*applied)->geometry);
    return std::nullopt;
}

void release_all(HostInputState& input, InputInjector& injector) {
    auto release = release_held_input(input);
    if (release && !release->records.empty()) injector.inject(release->records, release->geometry);
}

awaitable<InputLoopEnd> receive_quic(session::StreamListener& listener, HostInputState& input,
                                     InputInjector& injector) {
    auto stream = co_await listener.receive();
    if (!stream) co_return InputLoopEnd::Ended;
    for (;;) {
        std::array<std::uint8_t, 2> header{};
        if (!co_await stream->recv.read_exact(header)) co_return InputLoopEnd::Ended;
        const auto length = base::get_be<std::uint16_t>(ByteView(header));
        std::optional<InputLoopEnd> stop;
        if (length > net::kMaxInputBatchSize) {
            stop = InputLoopEnd::BadBatch;
        } else {
            Bytes batch(length);
            if (length > 0 && !co_await stream->recv.read_exact(batch)) co_return InputLoopEnd::Ended;
            stop = take_batch(input, injector, batch);
        }
        if (stop) {
            // Nothing more is read from this controller.
            stream->recv.stop(failed_stream_code);
            co_return *stop;
        }
    }
}

awaitable<InputLoopEnd> receive_tcp(session::PumpListener& channel, HostInputState& input, InputInjector& injector) {
    std::optional<InputLoopEnd> stop;
    for (;;) {
        auto message = co_await channel.receive();
        if (!message) break;
        if (stop) continue;
        stop = take_batch(input, injector, *message);
        // Releases at once; the channel is drained (and its messages
        // dropped) so that the rest of the session keeps flowing.
        if (stop) release_all(input, injector);
    }
    co_return stop.value_or(InputLoopEnd::Ended);
}

}  // namespace

awaitable<InputLoopEnd> receive_input(session::InputSource source, HostInputState& input, InputInjector& injector) {
    InputLoopEnd end = InputLoopEnd::Ended;
    if (auto* listener = std::get_if<session::StreamListener>(&source))
        end = co_await receive_quic(*listener, input, injector);
    else
        end = co_await receive_tcp(std::get<session::PumpListener>(source), input, injector);
    release_all(input, injector);
    co_return end;
}

}  // namespace bv::lan
