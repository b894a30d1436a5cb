// A synthetic host and controller over a real QUIC session and a real TCP
// session, each admitted by a running host agent from a controller that
// connect_quic or connect_tcp started: the host's video loop sends 300 frames of 0 B to 8 MiB, the
// controller reassembles and acknowledges them, and the acknowledgements
// drive the host's ring and rate controller; the controller's input reaches
// the host's input loop and what is held is released at the end.

#include "support/media_sessions.hpp"

#include <bv/lan/host_input.hpp>
#include <bv/lan/input_stream.hpp>
#include <bv/net/mux.hpp>
#include <bv/runtime/oneshot.hpp>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <mutex>

namespace bv::lan::testing {
namespace {

using base::Bytes;
using net::InputRecord;
using net::VideoFeedback;
namespace quic = session::quic;
using namespace std::chrono_literals;

constexpr std::size_t frame_count = 300;
constexpr std::size_t ring_limit = 8;
const InputGeometry geometry{{1920, 0, 1920, 1080}, {0, 0, 3840, 1080}, 1920, 1080};

// 0 B, then sizes growing evenly on a log scale up to exactly 8 MiB, with
// the one-chunk limit and one byte more in the middle.
std::vector<std::size_t> frame_sizes() {
    std::vector<std::size_t> sizes(frame_count, 0);
    for (std::size_t i = 1; i < frame_count; ++i)
        sizes[i] = std::size_t(std::llround(std::pow(double(net::kMaxVideoFrameSize), double(i) / (frame_count - 1))));
    sizes[150] = net::kMaxVideoChunkPayload;
    sizes[151] = net::kMaxVideoChunkPayload + 1;
    return sizes;
}

Bytes frame_bytes(std::uint32_t id, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 131 + id);
    return bytes;
}

std::uint64_t timestamp_of(std::uint32_t id) { return std::uint64_t(id) * 16667 + 3; }

// Frames of the given sizes, key frames every 30 and on request, three
// pointer positions along the way; ends once the last frame is acknowledged.
class SyntheticSource : public VideoSource {
public:
    explicit SyntheticSource(runtime::Runtime& rt) {
        auto [sender, receiver] = runtime::OneShot<bool>::make(rt.executor());
        last_acked_.emplace(std::move(sender));
        wait_last_.emplace(std::move(receiver));
    }

    boost::asio::awaitable<std::optional<VideoItem>> next() override {
        if (!started_) {
            started_ = true;
            co_return VideoItem(geometry);
        }
        if (next_ < sizes.size()) {
            if (next_ % 100 == 50 && !pointer_sent_) {
                pointer_sent_ = true;
                co_return VideoItem(net::PointerMessage{net::PointerMessage::Position{std::uint16_t(next_), 7}});
            }
            pointer_sent_ = false;
            const auto id = std::uint32_t(next_++);
            const bool key = id % 30 == 0 || key_requested_;
            key_requested_ = false;
            keys.push_back(key);
            co_return VideoItem(EncodedFrame{frame_bytes(id, sizes[id]), key, timestamp_of(id)});
        }
        (void)co_await wait_last_->receive();
        co_return std::nullopt;
    }
    void request_key_frame() override {
        ++key_requests;
        key_requested_ = true;
    }
    void next_display() override { ++display_requests; }
    void set_bitrate(std::uint32_t kbps) override { bitrates.push_back(kbps); }
    void frame_acknowledged(std::uint32_t frame_id, std::chrono::nanoseconds) override {
        ++acknowledged;
        if (frame_id == sizes.size() - 1) last_acked_->send(true);
    }

    const std::vector<std::size_t> sizes = frame_sizes();
    std::vector<bool> keys;  // by frame id, as sent
    int key_requests = 0;
    int display_requests = 0;
    std::size_t acknowledged = 0;
    std::vector<std::uint32_t> bitrates;

private:
    bool started_ = false;
    bool pointer_sent_ = false;
    bool key_requested_ = false;
    std::size_t next_ = 0;
    std::optional<runtime::OneShot<bool>::Sender> last_acked_;
    std::optional<runtime::OneShot<bool>::Receiver> wait_last_;
};

struct ControllerReport {
    std::size_t frames = 0;
    std::size_t identical = 0;
    std::vector<bool> keys;
    std::optional<net::VideoError> error;
    bool feedback_failed = false;
};

// Reassembles every frame, checks it against what the source made, and
// acknowledges it; asks once for a key frame and once for the next display.
boost::asio::awaitable<ControllerReport> run_controller(ControllerVideo& video, std::vector<std::size_t> sizes) {
    ControllerReport report;
    net::VideoReassembly reassembly;
    while (report.frames < sizes.size()) {
        auto chunk = co_await read_video_chunk(video.chunks);
        if (!chunk) break;
        auto got = net::reassemble_video(reassembly, *chunk);
        if (!got) {
            report.error = got.error();
            break;
        }
        if (!*got) continue;
        const auto& frame = **got;
        if (frame.frame_id == report.frames && frame.timestamp == timestamp_of(frame.frame_id) &&
            frame.payload == frame_bytes(frame.frame_id, sizes[frame.frame_id]))
            ++report.identical;
        report.keys.push_back(frame.key_frame);
        ++report.frames;
        std::vector<VideoFeedback> answers{VideoFeedback{VideoFeedback::Decoded{frame.frame_id}}};
        if (frame.frame_id == 100) answers.push_back(VideoFeedback{VideoFeedback::DecodeFailed{}});
        if (frame.frame_id == 200) answers.push_back(VideoFeedback{VideoFeedback::NextDisplay{}});
        for (const auto& answer : answers)
            if (!co_await send_feedback(video.feedback, answer)) report.feedback_failed = true;
    }
    co_return report;
}

class MediaEndToEnd : public ::testing::TestWithParam<Transport> {
protected:
    // The agent's tasks run on the shared runtime.
    runtime::Runtime& rt = runtime::shared_runtime();
    SessionPair pair{rt, GetParam(), Opening::Admitted};
};

INSTANTIATE_TEST_SUITE_P(BothTransports, MediaEndToEnd, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

TEST_P(MediaEndToEnd, ThreeHundredFramesUpTo8MiBArriveIdenticalAndTheirAcknowledgementsDriveTheHost) {
    HostInputState input{true, std::chrono::steady_clock::now()};
    SyntheticSource source(rt);
    auto flows = host_video_flows(rt, pair.host());
    auto controller = controller_video(rt, pair.controller());

    auto host_done = boost::asio::co_spawn(rt.make_strand(), send_video(std::move(flows), ring_limit, source, input),
                                           boost::asio::use_future);
    auto controller_done =
        boost::asio::co_spawn(rt.make_strand(), run_controller(controller, source.sizes), boost::asio::use_future);
    ASSERT_EQ(controller_done.wait_for(240s), std::future_status::ready);
    ASSERT_EQ(host_done.wait_for(60s), std::future_status::ready);
    const auto report = controller_done.get();
    const auto result = host_done.get();

    EXPECT_FALSE(report.error);
    EXPECT_FALSE(report.feedback_failed);
    EXPECT_EQ(report.frames, frame_count);
    EXPECT_EQ(report.identical, frame_count);
    EXPECT_EQ(report.keys, source.keys);
    // Frame 101 or the one after it answers the decode failure.
    EXPECT_EQ(source.key_requests, 1);
    EXPECT_EQ(source.display_requests, 1);

    EXPECT_EQ(result.end, VideoLoopEnd::SourceEnded);
    EXPECT_EQ(result.frames_sent, frame_count);
    EXPECT_EQ(result.frames_acked, frame_count);
    EXPECT_EQ(source.acknowledged, frame_count);
    // Every frame left the ring through its acknowledgement.
    EXPECT_TRUE(result.ring.entries.empty());
    EXPECT_EQ(result.ring.next_id, frame_count);
    // The delays reached the rate controller: a window with samples was
    // evaluated, or its samples still wait.
    EXPECT_TRUE(!result.rate.minima.empty() || !result.rate.delays.empty());
    EXPECT_GE(result.rate.target, video_min_kbps);
    EXPECT_LE(result.rate.target, video_max_kbps);

    // The video loop handed the geometry to the input state.
    EXPECT_EQ(input_geometry(input), std::optional(geometry));
    // The pointer positions came on the cursor flow.
    for (std::uint16_t x : {50, 150, 250})
        EXPECT_EQ(read_pointer_bytes(rt, controller.cursor), std::optional(Bytes{3, 0, std::uint8_t(x), 0, 7}));
}

// Small frames forever, one a millisecond.
class EndlessSource : public VideoSource {
public:
    boost::asio::awaitable<std::optional<VideoItem>> next() override {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 1ms);
        (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return VideoItem(EncodedFrame{Bytes(10, 1), false, 0});
    }
    void request_key_frame() override {}
    void next_display() override {}
    void set_bitrate(std::uint32_t) override {}
};

TEST_P(MediaEndToEnd, VideoLoopEndsWhenTheRingIsFullAndFeedbackHasEnded) {
    HostInputState input{true, std::chrono::steady_clock::now()};
    EndlessSource source;
    auto flows = host_video_flows(rt, pair.host());
    auto controller = controller_video(rt, pair.controller());
    // A type byte 4 is no feedback message: the host's reader ends.
    if (auto* stream = std::get_if<quic::SendStream>(&controller.feedback))
        ASSERT_TRUE(rt.block_on(stream->write_all(Bytes{4})));
    else
        ASSERT_TRUE(session::send_on_channel(std::get<std::reference_wrapper<session::SessionPump>>(controller.feedback).get(),
                                             net::kMuxChannelVideo, Bytes{4}));
    auto result = run_for(rt, send_video(std::move(flows), 3, source, input), 30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, VideoLoopEnd::FeedbackEnded);
    EXPECT_EQ(result->frames_sent, 3u);
    EXPECT_EQ(result->frames_acked, 0u);
}

TEST_P(MediaEndToEnd, VideoLoopEndsAtTheFirstFrameThatCannotBeSent) {
    HostInputState input{true, std::chrono::steady_clock::now()};
    EndlessSource source;
    auto flows = host_video_flows(rt, pair.host());
    pair.drop_controller();
    auto result = run_for(rt, send_video(std::move(flows), 100000, source, input), 30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, VideoLoopEnd::SendFailed);
    EXPECT_EQ(result->error, GetParam() == Transport::Quic ? StreamError::Stream : StreamError::Ended);
    EXPECT_EQ(result->ring.next_id, result->frames_sent + 1);
}

// ---------------------------------------------------------------------------

struct Recorder : InputInjector {
    void inject(std::span<const InputRecord> records, const InputGeometry& at) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(records.begin(), records.end());
        geometries.push_back(at);
    }
    std::mutex mutex;
    std::vector<std::vector<InputRecord>> calls;
    std::vector<InputGeometry> geometries;
};

class InputEndToEnd : public MediaEndToEnd {
protected:
    HostInputState state{true, std::chrono::steady_clock::now()};
    Recorder recorder;

    std::future<InputLoopEnd> start_input_loop() {
        set_input_geometry(state, geometry);
        auto source = session::take_input_streams(pair.host());
        if (!source) std::abort();
        return boost::asio::co_spawn(rt.make_strand(), receive_input(std::move(*source), state, recorder),
                                     boost::asio::use_future);
    }

    // The controller's input flow ends: its stream finished, or its end of
    // the TCP session gone.
    void end_input(FlowSender& input) {
        if (auto* stream = std::get_if<quic::SendStream>(&input))
            ASSERT_TRUE(stream->finish());
        else
            pair.drop_controller();
    }
};

INSTANTIATE_TEST_SUITE_P(BothTransports, InputEndToEnd, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

TEST_P(InputEndToEnd, TwoHundredFiveRecordsPassTheGateAndHeldInputIsReleasedAtTheEnd) {
    auto done = start_input_loop();
    auto input = controller_input(rt, pair.controller());
    std::vector<InputRecord> records{InputRecord::key(0x1E, true), InputRecord::button(1, true)};
    for (std::uint16_t i = 0; records.size() < 205; ++i) records.push_back(InputRecord::move(i, i));
    ASSERT_TRUE(run_for(rt, send_input_batches(input, records))->has_value());

    // Both batches are in before the flow ends.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(recorder.mutex);
            if (recorder.calls.size() == 2) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    end_input(input);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), InputLoopEnd::Ended);

    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0], std::vector<InputRecord>(records.begin(), records.begin() + 204));
    EXPECT_EQ(recorder.calls[1], std::vector<InputRecord>(records.begin() + 204, records.end()));
    EXPECT_EQ(recorder.calls[2], (std::vector<InputRecord>{InputRecord::key(0x1E, false), InputRecord::button(1, false)}));
    for (const auto& at : recorder.geometries) EXPECT_EQ(at, geometry);
    const auto last = records.back();
    EXPECT_EQ(last_injected_pointer(state)->point, desktop_point(geometry, last.x(), last.y()));
}

TEST_P(InputEndToEnd, AFloodStopsTheInputAndReleasesWhatIsHeld) {
    auto done = start_input_loop();
    auto input = controller_input(rt, pair.controller());
    ASSERT_TRUE(run_for(rt, send_input_batches(input, std::vector{InputRecord::key(0x2A, true)}))->has_value());
    // 1024 one-byte release events: more than the gate ever holds.
    const Bytes flood(net::kMaxInputBatchSize, 5);
    if (auto* stream = std::get_if<quic::SendStream>(&input)) {
        Bytes framed{0x04, 0x00};
        framed.insert(framed.end(), flood.begin(), flood.end());
        ASSERT_TRUE(rt.block_on(stream->write_all(framed)));
    } else {
        ASSERT_TRUE(session::send_on_channel(std::get<std::reference_wrapper<session::SessionPump>>(input).get(),
                                             net::kMuxChannelInput, flood));
    }
    // Input after the stop is not injected. Over QUIC the host stops the
    // stream as it stops, and once that reaches the controller its writes
    // fail.
    auto after = run_for(rt, send_input_batches(input, std::vector{InputRecord::move(9, 9)}));
    ASSERT_TRUE(after.has_value());
    if (GetParam() == Transport::Quic && !after->has_value()) {
        EXPECT_EQ(after->error(), StreamError::Stream);
    } else {
        EXPECT_TRUE(after->has_value());
    }
    if (GetParam() == Transport::Tcp) {
        // The channel is drained until the session ends, so nothing backs up.
        std::this_thread::sleep_for(200ms);
        end_input(input);
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    const auto end = done.get();
    EXPECT_EQ(end, InputLoopEnd::TooManyEvents);
    EXPECT_EQ(display(end), "too many input events: stopped");

    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0], std::vector{InputRecord::key(0x2A, true)});
    EXPECT_EQ(recorder.calls[1], std::vector{InputRecord::key(0x2A, false)});
    EXPECT_FALSE(last_injected_pointer(state));
}

}  // namespace
}  // namespace bv::lan::testing
