// The controller's video path over real sessions, admitted by a running host
// agent, once over QUIC and once over TCP with TLS: a host of test frames
// sends an H.264 stream of a moving desktop, and "bv-video" decodes it into
// a Screen, acknowledges every frame, answers a damaged frame with decode
// failed, and reports its "video" and "status" events.

#include <bv/client/session/video.hpp>

#include "support/decoder_thread.hpp"
#include "support/h264_test_stream.hpp"
#include "support/media_sessions.hpp"
#include "support/x_server.hpp"

#include <bv/runtime/first_of.hpp>
#include <bv/net/mux.hpp>
#include <bv/net/video_format.hpp>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace bv::client {
namespace {

using namespace std::chrono_literals;
using lan::Transport;
using lan::testing::Opening;
using lan::testing::SessionPair;
using media::testing::desktop_picture;
using media::testing::psnr;

constexpr int width = 960, height = 540;  // coded as 544 rows, shown as 540
constexpr int moving_frames = 40;
constexpr int empty_at = 10;     // a frame of no bytes
constexpr int damaged_at = 20;   // a frame whose bytes were spoilt
constexpr int refine_frames = 4; // the last picture again, finer
constexpr int max_frames = 3000;

// What the session's event sink received.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SessionEvent> list;
    SessionEventSink sink() {
        return [this](SessionEvent event) {
            std::lock_guard lock(mutex);
            list.push_back(std::move(event));
            changed.notify_all();
        };
    }
    bool periodic_seen() {
        std::lock_guard lock(mutex);
        for (const auto& e : list)
            if (auto* video = std::get_if<session_event::Video>(&e); video && video->fps > 0) return true;
        return false;
    }
    // Waits up to 60 s for an event of type T.
    template <typename T>
    std::optional<T> wait_for() {
        std::unique_lock lock(mutex);
        std::optional<T> found;
        changed.wait_for(lock, 60s, [&] {
            for (const auto& e : list)
                if (auto* match = std::get_if<T>(&e)) found = *match;
            return found.has_value();
        });
        return found;
    }
};

// A host of test frames: each frame goes out once the ring has room, every
// acknowledgement and decode failure reaches the source.
class TestSource {
public:
    virtual ~TestSource() = default;
    // The next frame; nothing at the end.
    virtual boost::asio::awaitable<std::optional<lan::EncodedFrame>> next() = 0;
    virtual void request_key_frame() = 0;
    virtual void frame_acknowledged(std::uint32_t frame_id) = 0;
};

struct HostRun {
    bool source_ended = false;
    std::uint32_t frames_sent = 0;
};

boost::asio::awaitable<HostRun> run_test_host(lan::testing::VideoFlows flows, TestSource& source) {
    lan::VideoSender sender(std::move(flows.video), 3);
    HostRun run;
    auto frames = [](lan::VideoSender& sender, TestSource& source, HostRun& run) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (;;) {
            auto frame = co_await source.next();
            if (!frame) break;
            while (!sender.has_room()) {
                timer.expires_after(1ms);
                (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
            if (!co_await lan::send_video_frame(sender, *frame)) co_return;
            ++run.frames_sent;
        }
        run.source_ended = true;
    }(sender, source, run);
    auto feedback = [](lan::VideoSender& sender, TestSource& source,
                       lan::FeedbackReceiver& receiver) -> boost::asio::awaitable<void> {
        for (;;) {
            auto value = co_await receiver.receive();
            auto* message = std::get_if<net::VideoFeedback>(&value);
            if (!message) co_return;
            if (auto* decoded = std::get_if<net::VideoFeedback::Decoded>(&message->value)) {
                auto delay = sender.acknowledge(decoded->frame_id, std::chrono::steady_clock::now());
                if (delay && *delay) source.frame_acknowledged(decoded->frame_id);
            } else if (std::holds_alternative<net::VideoFeedback::DecodeFailed>(message->value)) {
                source.request_key_frame();
            }
        }
    }(sender, source, flows.feedback);
    (void)co_await runtime::first_of(std::move(frames), std::move(feedback));
    co_return run;
}

// The host's source: one frame at a time, each only after the one before
// was acknowledged, so the picture the decoder publishes is always that of
// the frame last handed out.
class StreamSource : public TestSource {
public:
    StreamSource(runtime::Runtime& rt, Events& events)
        : acks_(rt.executor(), 4), events_(events), encoder_(width, height, "ultrafast", 20) {}

    boost::asio::awaitable<std::optional<lan::EncodedFrame>> next() override {
        if (sent > 0) {
            auto [ec, ack] = co_await acks_.receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec || !ack) co_return std::nullopt;
        }
        const int i = sent;
        const bool refining = i >= moving_frames;
        if (i >= moving_frames + refine_frames && (events_.periodic_seen() || i >= max_frames)) co_return std::nullopt;
        if (i == moving_frames) encoder_.set_crf(6);
        {
            std::lock_guard lock(mutex);
            source = desktop_picture(width, height, refining ? moving_frames - 1 : i);
        }
        in_flight = i;
        const bool key = i == 0 || key_requested_;
        if (i != empty_at) key_requested_ = false;
        // The empty frame leaves the encoder's stream untouched.
        auto encoded = i == empty_at ? media::testing::EncodedTestFrame{} : encoder_.encode(source, key);
        if (i == damaged_at) {
            for (std::size_t b = encoded.data.size() / 3; b < encoded.data.size(); b += 7) encoded.data[b] ^= 0x5a;
        }
        keys.push_back(encoded.key_frame);
        ++sent;
        co_return lan::EncodedFrame{std::move(encoded.data), encoded.key_frame, std::uint64_t(i) * 16667};
    }
    void request_key_frame() override {
        ++key_requests;
        key_requested_ = true;
    }
    void frame_acknowledged(std::uint32_t frame_id) override {
        acked_ids.push_back(frame_id);
        acks_.try_send(frame_id);
    }

    // The picture of the frame in flight (read by the Screen's callback).
    std::mutex mutex;
    std::vector<std::uint8_t> source;
    std::atomic<int> in_flight{-1};

    int sent = 0;
    int key_requests = 0;
    std::vector<bool> keys;
    std::vector<std::uint32_t> acked_ids;

private:
    runtime::BoundedQueue<std::uint32_t> acks_;
    Events& events_;
    media::testing::TestEncoder encoder_;
    bool key_requested_ = false;
};

// Every published picture: the frame it belongs to and how close it is.
struct Published {
    media::Screen* screen;
    StreamSource* source;
    std::mutex mutex;
    std::vector<std::pair<int, double>> pictures;
    std::vector<std::uint8_t> copy = std::vector<std::uint8_t>(std::size_t(width) * height * 4);

    static void on_frame(void* user) {
        auto& p = *static_cast<Published*>(user);
        const auto got = p.screen->copy_to(p.copy.data(), p.copy.size());
        double quality = 0;
        if (got.width == width && got.height == height) {
            std::lock_guard lock(p.source->mutex);
            quality = psnr(p.copy, p.source->source);
        }
        std::lock_guard lock(p.mutex);
        p.pictures.emplace_back(p.source->in_flight.load(), quality);
    }
};

lan::VideoStream controller_stream(runtime::Runtime& rt, session::DirectSession& controller) {
    auto video = lan::testing::controller_video(rt, controller);
    return lan::VideoStream{std::move(video.chunks), std::move(video.feedback)};
}

class ControllerVideo : public ::testing::TestWithParam<Transport> {
protected:
    runtime::Runtime& rt = runtime::shared_runtime();
    // Outlives the decoder thread, which may still report as its stream ends.
    Events events;
    testing::DecoderThread decoder;  // waited for once the pair has ended
    std::optional<SessionPair> pair{std::in_place, rt, GetParam(), Opening::Admitted};
};

INSTANTIATE_TEST_SUITE_P(BothTransports, ControllerVideo, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return lan::testing::transport_name(info.param); });

TEST_P(ControllerVideo, AHostStreamIsDecodedIntoTheScreenAcknowledgedAndReported) {
    StreamSource source(rt, events);
    auto screen = media::Screen::create();
    Published published{screen.get(), &source, {}, {}};
    screen->set_callback(&Published::on_frame, &published);

    auto flows = lan::testing::host_video_flows(rt, pair->host());
    start_video_decoder(controller_stream(rt, pair->controller()), screen, events.sink(), rt, decoder.starter());
    auto host_done = boost::asio::co_spawn(rt.make_strand(), run_test_host(std::move(flows), source),
                                           boost::asio::use_future);
    ASSERT_EQ(host_done.wait_for(240s), std::future_status::ready);
    const auto result = host_done.get();
    EXPECT_TRUE(result.source_ended);

    // Every frame was acknowledged, in order.
    ASSERT_GE(source.sent, moving_frames + refine_frames);
    EXPECT_EQ(result.frames_sent, std::uint32_t(source.sent));
    ASSERT_EQ(source.acked_ids.size(), std::size_t(source.sent));
    for (std::size_t i = 0; i < source.acked_ids.size(); ++i) EXPECT_EQ(source.acked_ids[i], i);
    // The damaged frame was answered with decode failed: the next is a key frame.
    EXPECT_EQ(source.key_requests, 1);
    EXPECT_TRUE(source.keys[damaged_at + 1]);

    {
        std::lock_guard lock(published.mutex);
        // Every frame but the empty one and the damaged one gave a picture.
        ASSERT_EQ(published.pictures.size(), std::size_t(source.sent - 2));
        for (const auto& [frame, quality] : published.pictures) {
            EXPECT_NE(frame, empty_at);
            EXPECT_NE(frame, damaged_at);
            if (frame < moving_frames) {
                EXPECT_GE(quality, 35) << "frame " << frame;
            }
        }
        EXPECT_GE(published.pictures.back().second, 40);
    }
    screen->set_callback(nullptr, nullptr);
    // copy_to gives the last picture, the refined one.
    std::vector<std::uint8_t> last(std::size_t(width) * height * 4);
    EXPECT_EQ(screen->copy_to(last.data(), last.size()), (media::ScreenCopy{width, height, last.size()}));
    EXPECT_GE(psnr(last, desktop_picture(width, height, moving_frames - 1)), 40);

    // The end of the stream ends the decoder, which counts what it could not decode.
    pair.reset();
    auto status = events.wait_for<session_event::Status>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "Video: 1 frames could not be decoded.");

    std::lock_guard lock(events.mutex);
    ASSERT_GE(events.list.size(), 3u);
    // The first picture: its size, no rates yet.
    EXPECT_EQ(events.list.front(), SessionEvent(session_event::Video{width, height, 0, 0, "software"}));
    // Then reports with real figures, the status last.
    for (std::size_t i = 1; i + 1 < events.list.size(); ++i) {
        const auto* e = std::get_if<session_event::Video>(&events.list[i]);
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(e->width, std::uint32_t(width));
        EXPECT_EQ(e->height, std::uint32_t(height));
        EXPECT_GT(e->fps, 0);
        EXPECT_GT(e->kbps, 0);
        EXPECT_EQ(e->decoder, "software");
    }
    EXPECT_TRUE(std::holds_alternative<session_event::Status>(events.list.back()));
}

TEST_P(ControllerVideo, ADecoderThreadThatCannotStartIsReportedAsStatus) {
    auto flows = lan::testing::host_video_flows(rt, pair->host());
    start_video_decoder(controller_stream(rt, pair->controller()), media::Screen::create(), events.sink(), rt,
                        [](std::function<void()>) -> std::thread {
                            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                        });
    auto status = events.wait_for<session_event::Status>();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->text.starts_with("No video: the video decoder could not start (")) << status->text;
}

// A host that ignores its credits and sends frame after frame: the
// controller holds only a few of them, the rest wait in the transport (over
// QUIC the host's write cannot finish), and once the decoder moves again
// every frame is decoded and acknowledged.
TEST_P(ControllerVideo, AHostThatIgnoresItsCreditsIsHeldBackAndLosesNothing) {
    constexpr int frames = 48;
    constexpr std::size_t filler = 1 << 20;
    // Small key frames, each padded to over 1 MiB with filler data.
    std::vector<std::vector<std::uint8_t>> stream;
    {
        media::testing::TestEncoder encoder(320, 240);
        for (int i = 0; i < frames; ++i) {
            auto frame = encoder.encode(desktop_picture(320, 240, i), true).data;
            frame.insert(frame.end(), {0, 0, 0, 1, 12});
            frame.insert(frame.end(), filler, 0xff);
            frame.push_back(0x80);
            stream.push_back(std::move(frame));
        }
    }

    // The decoder stays in its first publish until released.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int published = 0;
    } gate;
    auto screen = media::Screen::create();
    screen->set_callback(
        [](void* user) {
            auto& g = *static_cast<Gate*>(user);
            std::unique_lock lock(g.mutex);
            ++g.published;
            g.changed.notify_all();
            g.changed.wait(lock, [&] { return g.released; });
        },
        &gate);

    auto flows = lan::testing::host_video_flows(rt, pair->host());
    start_video_decoder(controller_stream(rt, pair->controller()), screen, events.sink(), rt, decoder.starter());

    auto send_all = [](lan::FlowSender& video,
                       const std::vector<std::vector<std::uint8_t>>& frames) -> boost::asio::awaitable<bool> {
        for (std::size_t id = 0; id < frames.size(); ++id) {
            for (auto& chunk : net::split_video_frame(frames[id], id, std::uint32_t(id), true)) {
                if (auto* pump = std::get_if<std::shared_ptr<session::PumpShared>>(&video)) {
                    if (session::is_ended(**pump)) co_return false;
                    session::enqueue_channel(**pump, net::mux_channel_video, std::move(chunk));
                    continue;
                }
                base::Bytes framed;
                base::put_be<std::uint32_t>(framed, std::uint32_t(chunk.size()));
                framed.insert(framed.end(), chunk.begin(), chunk.end());
                if (!co_await std::get<session::quic::SendStream>(video).write_all(framed)) co_return false;
            }
        }
        co_return true;
    };
    auto sent = boost::asio::co_spawn(rt.make_strand(), send_all(flows.video, stream), boost::asio::use_future);
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 60s, [&] { return gate.published == 1; }));
    }
    if (GetParam() == Transport::Quic) {
        // More than the controller holds and the stream's window together.
        EXPECT_EQ(sent.wait_for(1s), std::future_status::timeout);
    }
    {
        std::lock_guard lock(gate.mutex);
        gate.released = true;
    }
    gate.changed.notify_all();
    ASSERT_EQ(sent.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(sent.get());

    auto acknowledged = [](lan::FeedbackReceiver& feedback, int count) -> boost::asio::awaitable<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> ids;
        while (ids.size() < std::size_t(count)) {
            auto value = co_await feedback.receive();
            auto* message = std::get_if<net::VideoFeedback>(&value);
            if (!message) break;
            if (auto* decoded = std::get_if<net::VideoFeedback::Decoded>(&message->value)) ids.push_back(decoded->frame_id);
        }
        co_return ids;
    };
    auto ids = lan::testing::run_for(rt, acknowledged(flows.feedback, frames), 120s);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), std::size_t(frames));
    for (std::size_t i = 0; i < ids->size(); ++i) EXPECT_EQ((*ids)[i], i);
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.published, frames);
}

// The length before each chunk on the QUIC video stream: a chunk is 13 to
// 61,453 bytes, and any other length ends the reader, which ends the
// decoder and then the feedback (the host's reader sees the stream end).
TEST(ControllerVideoChunks, LengthPrefixesOnTheQuicStream) {
    auto& rt = runtime::shared_runtime();
    struct Case {
        std::size_t length;
        bool accepted;
    };
    for (const auto& c : {Case{12, false}, Case{13, true}, Case{61453, true}, Case{61454, false}}) {
        testing::DecoderThread decoder;  // waited for once the pair has ended
        SessionPair pair(rt, Transport::Quic);
        auto flows = lan::testing::host_video_flows(rt, pair.host());
        Events events;
        start_video_decoder(controller_stream(rt, pair.controller()), media::Screen::create(), events.sink(), rt,
                            decoder.starter());

        // One whole frame in one chunk of that length (key and last flags).
        base::Bytes chunk(c.length, 0x41);
        if (c.length >= net::video_chunk_header_size) {
            const std::size_t payload = c.length - net::video_chunk_header_size;
            chunk = net::encode_video_chunk(
                {0, net::chunk_key_frame | net::chunk_last, 5, base::ByteView(chunk).first(std::min(payload, chunk.size()))});
        }
        chunk.resize(c.length, 0x41);
        base::Bytes framed;
        base::put_be<std::uint32_t>(framed, std::uint32_t(c.length));
        framed.insert(framed.end(), chunk.begin(), chunk.end());
        auto& send = std::get<session::quic::SendStream>(flows.video);
        ASSERT_TRUE(lan::testing::run_for(rt, send.write_all(framed), 20s)) << c.length;

        // Accepted: the frame is acknowledged (an empty one decodes to
        // nothing, a garbage one fails first); then the host ends the stream.
        auto feedback = [](lan::FeedbackReceiver& receiver) -> boost::asio::awaitable<std::vector<lan::FeedbackValue>> {
            std::vector<lan::FeedbackValue> values;
            for (;;) {
                values.push_back(co_await receiver.receive());
                if (std::holds_alternative<lan::FeedbackEnd>(values.back()) ||
                    std::get<net::VideoFeedback>(values.back()) == net::VideoFeedback{net::VideoFeedback::Decoded{0}})
                    co_return values;
            }
        };
        std::vector<lan::FeedbackValue> expected;
        if (c.accepted) {
            if (c.length > net::video_chunk_header_size) expected.emplace_back(net::VideoFeedback{net::VideoFeedback::DecodeFailed{}});
            expected.emplace_back(net::VideoFeedback{net::VideoFeedback::Decoded{0}});
            auto got = lan::testing::run_for(rt, feedback(flows.feedback), 30s);
            ASSERT_TRUE(got) << c.length;
            EXPECT_EQ(*got, expected) << c.length;
            (void)send.finish();
        }
        auto end = lan::testing::run_for(rt, flows.feedback.receive(), 30s);
        ASSERT_TRUE(end) << c.length;
        EXPECT_EQ(*end, lan::FeedbackValue(lan::FeedbackEnd{})) << c.length;
    }
}

TEST(VideoRates, Table) {
    struct Case {
        std::uint32_t frames;
        std::uint64_t bytes;
        double seconds;
        VideoRates rates;
    };
    const Case cases[] = {
        {30, 250000, 2.5, {12, 800}},
        {0, 0, 2.0, {0, 0}},
        {121, 1000000, 2.0, {60.5, 4000}},
        {59, 1001, 2.96, {19.9, 3}},  // tenths and whole kbit/s are rounded
        {7, 62, 2.0, {3.5, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(video_rates(c.frames, c.bytes, c.seconds), c.rates) << c.frames;
}

TEST(VideoEvents, Forms) {
    EXPECT_EQ(event_json(video_event(1920, 1080, {12, 800})),
              R"({"event":"video","width":1920,"height":1080,"fps":12.0,"kbps":800.0,"decoder":"software"})");
    EXPECT_EQ(event_json(session_event::Status{std::string(no_decoder_text)}),
              R"({"event":"status","text":"No video: FFmpeg's H.264 decoder is not available on this computer."})");
}

}  // namespace
}  // namespace bv::client
