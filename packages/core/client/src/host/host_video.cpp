#include <bv/client/host/host_video.hpp>
#include <bv/client/host/x11_desktop.hpp>

#include "../cancellation.hpp"

#include <bv/media/capture.hpp>
#include <bv/media/source.hpp>
#include <bv/media/stages.hpp>
#include <bv/runtime/first_of.hpp>
#include <bv/runtime/queue.hpp>
#include <bv/session/session_pump.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <map>

namespace bv::client {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The stop reasons; each is written as "video     stopped: {}".
constexpr std::string_view reason_source_ended = "the source ended";
constexpr std::string_view reason_source_failed = "capture or encoding failed";
constexpr std::string_view reason_send_failed =
    "the controller stopped reading video (closed the stream or the session)";
constexpr std::string_view reason_feedback_ended = "the controller's feedback ended (stream closed or broken)";

// What the source branch takes: a source's event, the end of a source's
// sink (its thread has ended), or a wake-up for a display switch.
struct SinkClosed {};
struct SwitchWake {};
using QueueItem = std::variant<media::SourceEvent, SinkClosed, SwitchWake>;
using EventQueue = runtime::BoundedQueue<QueueItem>;

// Queues without waiting when there is room; else waits on the calling
// plain thread until the value is taken or the queue has been discarded.
void put_blocking(EventQueue& queue, QueueItem value) {
    if (queue.try_push(value) || queue.is_closed()) return;
    queue.send(std::move(value), asio::use_future).wait();
}

// Dropped with the source thread's last copy of its sink.
struct SinkEnd {
    explicit SinkEnd(std::shared_ptr<EventQueue> q) : queue(std::move(q)) {}
    SinkEnd(const SinkEnd&) = delete;
    SinkEnd& operator=(const SinkEnd&) = delete;
    ~SinkEnd() { put_blocking(*queue, SinkClosed{}); }
    std::shared_ptr<EventQueue> queue;
};

media::SourceEventSink sink_into(std::shared_ptr<EventQueue> queue) {
    auto end = std::make_shared<SinkEnd>(queue);
    return [queue, end](media::SourceEvent event) { put_blocking(*queue, QueueItem(std::move(event))); };
}

lan::Rect to_rect(const media::Rect& r) { return {r.left, r.top, r.width, r.height}; }

// The running source and its events, and an old source being joined during
// a display switch. stop() ends both; the task never ends before it has.
struct Source {
    Source(runtime::Runtime& rt, std::shared_ptr<EventQueue> events) : rt(rt), events(std::move(events)) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    // Only reached with a thread still running when the task's frame is
    // destroyed without running on (the runtime shutting down): it is
    // joined here, since nothing is left to wait for it.
    ~Source() {
        events->discard();
        handle.reset();
    }

    std::shared_ptr<std::optional<media::SourceHandle>> take() {
        if (!handle) return nullptr;
        auto taken = std::make_shared<std::optional<media::SourceHandle>>(std::move(*handle));
        handle.reset();
        return taken;
    }
    // Starts joining the running source on the blocking pool, its events
    // still queued; joined() waits until it is done.
    void start_join() {
        auto taken = take();
        if (!taken) return;
        auto done = std::make_shared<runtime::BoundedQueue<std::monostate>>(rt.executor(), 1);
        joining = done;
        asio::post(rt.blocking_pool(), [taken, done] {
            taken->reset();
            done->close();
        });
    }
    // Waits until the old source has been joined; false when cancelled first.
    awaitable<bool> joined() {
        if (!joining) co_return true;
        auto [ec, nothing] = co_await joining->receive(tuple_awaitable);
        (void)nothing;
        if (ec) co_return false;
        joining.reset();
        co_return true;
    }
    // Stops the sources and waits until their threads have been joined on
    // the blocking pool.
    awaitable<void> stop() {
        events->discard();
        if (auto taken = take()) {
            auto join = [taken] { taken->reset(); };
            co_await rt.run_blocking(std::move(join));
        }
        (void)co_await joined();
    }
    void credits(std::size_t n) {
        if (handle)
            for (std::size_t i = 0; i < n; ++i) handle->next_frame();
    }

    runtime::Runtime& rt;
    std::shared_ptr<EventQueue> events;
    std::optional<media::SourceHandle> handle;
    std::shared_ptr<runtime::BoundedQueue<std::monostate>> joining;  // closed once joined
};

struct Loop {
    Loop(HostVideoArgs a, const asio::any_io_executor& executor)
        : args(std::move(a)),
          source(*args.rt, std::make_shared<EventQueue>(executor, video_event_queue_size)),
          room(executor),
          rate(net::new_rate_controller(video_initial_kbps, video_min_kbps, video_max_kbps,
                                        Clock::now())),
          window_start(Clock::now()) {}

    void log(std::string_view text) {
        if (args.log) args.log(text);
    }
    std::size_t in_flight() const { return args.sender->ring().entries.size(); }
    void update_blocked() {
        const bool blocked = args.sender->is_sending() || !args.sender->has_room();
        net::rate_controller_pause(rate, blocked, Clock::now());
    }
    media::MediaResult<media::SourceHandle> start_source() {
        auto settings = media::SourceSettings::from_env();
        settings.display = display;
        settings.fps = args.fps;
        settings.x_display = args.x_display;
        return media::start_video_source(std::move(settings), sink_into(source.events));
    }

    HostVideoArgs args;
    unsigned display = 0;
    Source source;
    session::WakeSignal room;  // an acknowledgement may have made room in the ring
    net::RateController rate;
    std::map<std::uint32_t, std::uint64_t> frame_sizes;
    std::vector<double> latencies;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    Clock::time_point window_start;
    bool switch_pending = false;
    unsigned next_display = 0;
    std::optional<net::PointerMessage::Position> last_position;
};

std::string one_decimal(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}
template <typename T>
std::string str(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
    else return std::to_string(v);
}

// The closing line of the task.
struct Ending {
    std::string line;
};
Ending stopped(std::string_view reason) { return {"video     stopped: " + str(reason)}; }

// Sends one frame once the ring has room; false when it could not go.
awaitable<bool> send_frame(Loop& loop, const media::SourceFrame& frame, bool counted) {
    for (;;) {
        loop.room.arm();
        if (loop.args.sender->has_room()) break;
        loop.update_blocked();
        co_await loop.room.wait();
    }
    lan::EncodedFrame encoded{frame.data, frame.key_frame, frame.time_us};
    auto id = co_await lan::send_video_frame(*loop.args.sender, encoded);
    loop.update_blocked();
    if (!id) co_return false;
    if (counted) loop.frame_sizes[*id] = frame.data.size();
    co_return true;
}

awaitable<void> store_geometry(Loop& loop, const media::SourceStarted& started) {
    auto x_display = loop.args.x_display;
    auto read = [x_display] { return x_virtual_screen(x_display); };
    const auto virtual_screen = co_await loop.args.rt->run_blocking(std::move(read));
    lan::set_input_geometry(*loop.args.shared,
                            lan::InputGeometry{to_rect(started.monitor), virtual_screen, started.width, started.height});
    loop.log("video     " + str(started.width) + "x" + str(started.height) + " on " + started.adapter + ", " +
             started.encoder + ", 1 ms timer " + (started.fine_timer ? "true" : "false"));
}

// The old source stopped on the blocking pool while its events are kept,
// its last frames sent, the new source started. An ending when the switch
// ends the task.
awaitable<std::optional<Ending>> switch_display(Loop& loop) {
    loop.display = loop.next_display;
    loop.switch_pending = false;
    loop.source.start_join();
    std::vector<media::SourceEvent> kept;
    // Taking the events lets a thread blocked in its sink finish; the sink's
    // end comes once the old thread has let go of it.
    for (;;) {
        auto [ec, item] = co_await loop.source.events->receive(tuple_awaitable);
        // Cancelled or discarded: the task's stop still waits for the join.
        if (ec || !item) co_return Ending{};
        if (std::holds_alternative<SinkClosed>(*item)) break;
        if (auto* event = std::get_if<media::SourceEvent>(&*item)) kept.push_back(std::move(*event));
    }
    if (!co_await loop.source.joined()) co_return Ending{};
    for (auto& event : kept) {
        auto* frame = std::get_if<media::SourceFrame>(&event);
        if (frame && !co_await send_frame(loop, *frame, false))
            co_return Ending{"video     stopped: the controller stopped reading video"};
    }
    auto started = loop.start_source();
    if (!started)
        co_return Ending{"video     stopped: no source on the next display: " + started.error().display()};
    loop.source.handle.emplace(std::move(*started));
    loop.source.handle->set_bitrate(loop.rate.committed);
    const auto ring = loop.in_flight();
    loop.source.credits(ring < video_frames_in_flight ? video_frames_in_flight - ring : 0);
    co_return std::nullopt;
}

awaitable<Ending> source_branch(Loop& loop) {
    for (;;) {
        if (loop.switch_pending) {
            if (auto end = co_await switch_display(loop)) co_return std::move(*end);
            continue;
        }
        auto [ec, item] = co_await loop.source.events->receive(tuple_awaitable);
        if (ec || !item || std::holds_alternative<SinkClosed>(*item)) co_return stopped(reason_source_ended);
        auto* event = std::get_if<media::SourceEvent>(&*item);
        if (!event) continue;
        if (auto* started = std::get_if<media::SourceStarted>(event)) {
            co_await store_geometry(loop, *started);
        } else if (auto* frame = std::get_if<media::SourceFrame>(event)) {
            media::stamp_stage(media::Stage::host_took, frame->time_us);
            loop.frames += 1;
            loop.bytes += frame->data.size();
            if (!co_await send_frame(loop, *frame, true)) co_return stopped(reason_send_failed);
            media::stamp_stage(media::Stage::transport_took, frame->time_us);
        } else {
            loop.log("video     source failed: " + std::get<media::SourceFailed>(*event).text);
            co_return stopped(reason_source_failed);
        }
    }
}

awaitable<void> next_display_asked(Loop& loop) {
    // Listing the monitors is an X round trip: not on a runtime worker.
    auto read = [x_display = loop.args.x_display] { return list_displays(x_display); };
    const auto displays = co_await loop.args.rt->run_blocking(std::move(read));
    if (displays.size() <= 1) {
        loop.log("video     the controller asked for the next display: there is only one");
        co_return;
    }
    const unsigned i = (loop.display + 1) % displays.size();
    loop.log("video     the controller asked for the next display: " + str(i + 1) + " of " + str(displays.size()) +
             ", " + str(displays[i].width) + "x" + str(displays[i].height) + " pixels");
    loop.next_display = i;
    loop.switch_pending = true;
    // Wakes the source branch if it waits for an event.
    (void)loop.source.events->try_send(SwitchWake{});
}

awaitable<Ending> feedback_branch(Loop& loop) {
    while (loop.args.feedback) {
        auto value = co_await loop.args.feedback->receive();
        auto* feedback = std::get_if<net::VideoFeedback>(&value);
        if (!feedback) break;
        if (auto* decoded = std::get_if<net::VideoFeedback::Decoded>(&feedback->value)) {
            const auto before = loop.in_flight();
            auto delay = loop.args.sender->acknowledge(decoded->frame_id, Clock::now());
            if (!delay) break;  // an id never sent
            const auto after = loop.in_flight();
            loop.source.credits(before > after ? before - after : 0);
            loop.room.notify();
            loop.update_blocked();
            loop.frame_sizes.erase(loop.frame_sizes.begin(), loop.frame_sizes.lower_bound(decoded->frame_id));
            auto size = loop.frame_sizes.find(decoded->frame_id);
            if (size != loop.frame_sizes.end()) {
                if (*delay) net::push_frame_sample(loop.rate, **delay, size->second);
                loop.frame_sizes.erase(size);
            }
            if (*delay) loop.latencies.push_back(std::chrono::duration<double, std::milli>(**delay).count());
        } else if (std::holds_alternative<net::VideoFeedback::DecodeFailed>(feedback->value)) {
            if (loop.source.handle) loop.source.handle->key_frame();
        } else {
            co_await next_display_asked(loop);
        }
    }
    co_return stopped(reason_feedback_ended);
}

awaitable<Ending> rate_branch(Loop& loop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto decision = net::rate_controller_update(loop.rate, Clock::now());
        if (decision.commit && loop.source.handle) loop.source.handle->set_bitrate(decision.target);
        timer.expires_after(rate_tick);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec) co_return Ending{};
    }
}

awaitable<Ending> stats_branch(Loop& loop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(loop.window_start + video_stats_interval);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec) co_return Ending{};
        const auto now = Clock::now();
        const double s = std::chrono::duration<double>(now - loop.window_start).count();
        const double fps = s > 0 ? double(loop.frames) / s : 0;
        const double kbps = s > 0 ? double(loop.bytes) * 8 / 1000 / s : 0;
        loop.log("video     " + one_decimal(fps) + " fps, " + str(std::llround(kbps)) + " kbit/s (target " +
                 str(loop.rate.committed) + "); sent \u2192 acked " + format_latency_summary(loop.latencies));
        loop.latencies.clear();
        loop.frames = loop.bytes = 0;
        loop.window_start = now;
    }
}

// One tick's messages: a changed shape first, then a changed position that
// injected input did not cause.
std::vector<net::PointerMessage> pointer_messages(Loop& loop) {
    std::vector<net::PointerMessage> messages;
    auto& cursor = *loop.args.cursor;
    if (auto shape = cursor.changed_shape()) messages.push_back(std::move(*shape));
    if (!loop.args.send_positions) return messages;
    auto geometry = lan::input_geometry(*loop.args.shared);
    if (!geometry) return messages;
    auto point = cursor.position();
    if (!point) return messages;
    auto position = frame_position(*geometry, *point);
    if (!position) return messages;
    const bool echo = lan::is_pointer_echo(*loop.args.shared, *point, Clock::now());
    if (!echo && loop.last_position != position) messages.push_back(net::PointerMessage{*position});
    loop.last_position = position;
    return messages;
}

awaitable<Ending> pointer_branch(Loop& loop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (loop.args.pointer && loop.args.cursor) {
            for (auto& message : pointer_messages(loop)) {
                auto sent = co_await lan::send_pointer_message(*loop.args.pointer, message);
                // A shape outside the format's rules, or one too large for a
                // TCP channel, is skipped; a broken flow ends pointer messages.
                if (sent || sent.error() == lan::StreamError::BadShape || sent.error() == lan::StreamError::TooLarge)
                    continue;
                loop.log("video     pointer shapes stopped: the stream broke");
                loop.args.pointer.reset();
                break;
            }
        }
        if (!loop.args.pointer || !loop.args.cursor) timer.expires_at(Clock::time_point::max());
        else timer.expires_after(pointer_tick);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec) co_return Ending{};
    }
}

}  // namespace

std::size_t latency_index(double q, std::size_t n) {
    if (n == 0) return 0;
    return static_cast<std::size_t>(std::lround(q * double(n - 1)));
}

std::string format_latency_summary(std::vector<double>& values) {
    if (values.empty()) return "no data";
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return "p50 " + one_decimal(values[latency_index(0.5, n)]) + " / p95 " +
           one_decimal(values[latency_index(0.95, n)]) + " / max " + one_decimal(values.back()) +
           " ms (n=" + str(n) + ")";
}

std::optional<net::PointerMessage::Position> frame_position(const lan::InputGeometry& geometry,
                                                            lan::DesktopPoint point) {
    const auto& m = geometry.monitor;
    const std::int64_t dx = std::int64_t(point.x) - m.x;
    const std::int64_t dy = std::int64_t(point.y) - m.y;
    if (dx < 0 || dx >= m.width || dy < 0 || dy >= m.height) return std::nullopt;
    if (geometry.frame_width == 0 || geometry.frame_height == 0) return std::nullopt;
    return net::PointerMessage::Position{static_cast<std::uint16_t>(dx * geometry.frame_width / m.width),
                                         static_cast<std::uint16_t>(dy * geometry.frame_height / m.height)};
}

awaitable<void> send_video(HostVideoArgs args) {
    Loop loop(std::move(args), co_await asio::this_coro::executor);
    loop.display = loop.args.display;
    auto started = loop.start_source();
    if (!started) {
        loop.log("video     no source: " + started.error().display());
        co_return;
    }
    loop.source.handle.emplace(std::move(*started));
    loop.source.handle->set_bitrate(loop.rate.committed);
    loop.source.credits(video_frames_in_flight);

    std::optional<Ending> ending;
    try {
        auto ended = co_await runtime::first_of(source_branch(loop), feedback_branch(loop), rate_branch(loop),
                                                pointer_branch(loop), stats_branch(loop));
        // A branch cut short by the cancellation may end as if by itself.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none)
            ending = std::visit([](Ending& e) { return std::move(e); }, ended);
    } catch (...) {
        // Cancelled: the sources are still stopped and joined, without a line.
    }
    co_await keep_running_after_cancellation();
    co_await loop.source.stop();
    // Stops the feedback reader now rather than with the task's frame.
    loop.args.feedback.reset();
    if (ending && !ending->line.empty()) loop.log(ending->line);
}

}  // namespace bv::client
