#include <bv/client/session/video.hpp>

#include <bv/media/h264_decoder.hpp>
#include <bv/media/stages.hpp>
#include <bv/net/video_format.hpp>
#include <bv/runtime/queue.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <optional>
#include <system_error>

namespace bv::client {

namespace asio = boost::asio;
using asio::awaitable;
using net::VideoFeedback;

namespace {

using FrameQueue = runtime::BoundedQueue<net::VideoFrame>;
using FeedbackQueue = runtime::BoundedQueue<VideoFeedback>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr const char* video_thread_name = "bv-video";

// Runs `action` when the scope ends, however it ends.
template <typename F>
struct AtEnd {
    F action;
    ~AtEnd() { action(); }
};
template <typename F>
AtEnd(F) -> AtEnd<F>;

// ---------------------------------------------------------------------------
// The reader: chunks into frames, frames to the decoder. It ends on the
// stream's end or failure, on any reassembly error, or when the decoder
// has gone; closing the channel then lets the decoder finish what it has.

awaitable<void> receive_video_stream(lan::FlowIncoming chunks, std::shared_ptr<FrameQueue> frames) {
    AtEnd close{[&] { frames->close(); }};
    net::VideoReassembly reassembly;
    for (;;) {
        auto chunk = co_await lan::read_video_chunk(chunks);
        if (!chunk) co_return;
        auto got = net::reassemble_video(reassembly, *chunk);
        if (!got) co_return;
        if (!*got) continue;
        media::stamp_stage(media::Stage::frame_read, (*got)->timestamp);
        // Waits only while the decoder holds a full channel: see the header.
        auto [ec, accepted] = co_await frames->send(std::move(**got), tuple_awaitable);
        if (ec || !accepted) co_return;
    }
}

// ---------------------------------------------------------------------------
// The feedback writer. Once it ends, the decoder's next feedback finds the
// channel closed and the decoder ends too.

awaitable<void> send_video_feedback(lan::FlowSender writer, std::shared_ptr<FeedbackQueue> feedback) {
    AtEnd close{[&] { feedback->discard(); }};
    for (;;) {
        auto [ec, value] = co_await feedback->receive(tuple_awaitable);
        if (ec || !value) co_return;
        if (!co_await lan::send_feedback(writer, *value)) co_return;
    }
}

// ---------------------------------------------------------------------------
// The decoder thread's side of the channels: blocking, through the
// runtime's queues.


void video_decoder_thread(std::shared_ptr<FrameQueue> frames, std::shared_ptr<FeedbackQueue> feedback,
                          media::ScreenRef screen, const SessionEventSink& events) {
    media::name_this_thread(video_thread_name);
    AtEnd close{[&] {
        frames->discard();
        feedback->close();
    }};
    auto emit = [&](SessionEvent event) {
        if (events) events(std::move(event));
    };
    auto decoder = media::create_h264_decoder(decoder_initial_width, decoder_initial_height);
    if (!decoder) {
        emit(session_event::Status{std::string(no_decoder_text)});
        return;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> rgba;
    std::uint32_t shown = 0, undecodable = 0;
    std::uint64_t bytes = 0;
    media::PictureSize last;
    auto report_time = Clock::now();
    while (auto frame = frames->receive_blocking()) {
        // Sample times in 100 ns units, as the chunks' microseconds say.
        const auto sample_time = std::int64_t(frame->timestamp * 10);
        media::stamp_stage(media::Stage::decoder_took, frame->timestamp);
        auto pictures = media::decode_sample(*decoder, frame->payload, sample_time);
        media::stamp_stage(media::Stage::decoded, frame->timestamp);
        if (!pictures) {
            ++undecodable;
            // The host answers with a key frame.
            (void)feedback->send_blocking(VideoFeedback{VideoFeedback::DecodeFailed{}});
        } else if (!pictures->empty()) {
            // Only the newest picture is worth showing.
            auto size = media::read_decoded_frame(*pictures->back(), rgba);
            if (!size) {
                ++undecodable;
            } else {
                media::stamp_stage(media::Stage::rgba_converted, frame->timestamp);
                screen->publish(size->width, size->height, rgba);
                ++shown;
                if (*size != last) {
                    emit(video_event(size->width, size->height, {}));
                    last = *size;
                }
            }
        }
        bytes += frame->payload.size();
        // Every frame is acknowledged, decodable or not.
        if (!feedback->send_blocking(VideoFeedback{VideoFeedback::Decoded{frame->frame_id}})) break;

        const auto now = Clock::now();
        const std::chrono::duration<double> elapsed = now - report_time;
        if (elapsed >= std::chrono::seconds(2)) {
            emit(video_event(last.width, last.height, video_rates(shown, bytes, elapsed.count())));
            report_time = now;
            bytes = 0;
            shown = 0;
        }
    }
    if (undecodable > 0)
        emit(session_event::Status{"Video: " + std::to_string(undecodable) + " frames could not be decoded."});
}

}  // namespace

VideoRates video_rates(std::uint32_t frames, std::uint64_t bytes, double seconds) {
    if (seconds <= 0) return {};
    return VideoRates{std::round(double(frames) / seconds * 10) / 10, std::round(double(bytes) * 8 / 1000 / seconds)};
}

session_event::Video video_event(std::uint32_t width, std::uint32_t height, VideoRates rates) {
    return session_event::Video{width, height, rates.fps, rates.kbps};
}

void start_video_decoder(lan::VideoStream stream, media::ScreenRef screen, SessionEventSink events, runtime::Runtime& rt,
                         ThreadStarter start_thread) {
    auto frames = std::make_shared<FrameQueue>(rt.executor(), video_frame_queue_size);
    auto feedback = std::make_shared<FeedbackQueue>(rt.executor(), video_feedback_queue_size);
    rt.spawn(receive_video_stream(std::move(stream.chunks), frames));
    rt.spawn(send_video_feedback(std::move(stream.feedback), feedback));
    if (!start_thread) start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
    try {
        auto thread = start_thread([frames, feedback, screen = std::move(screen), events]() mutable {
            try {
                video_decoder_thread(std::move(frames), std::move(feedback), std::move(screen), events);
            } catch (...) {
                // Nothing may leave a thread; the channels closed on the way out.
            }
        });
        // Never joined: the thread ends by itself after the stream.
        thread.detach();
    } catch (const std::system_error& error) {
        // The tasks end at once: the reader at its first frame, the
        // feedback writer now.
        frames->discard();
        feedback->close();
        if (events)
            events(session_event::Status{std::string("No video: the video decoder could not start (") + error.what() +
                                         ")."});
    }
}

}  // namespace bv::client
