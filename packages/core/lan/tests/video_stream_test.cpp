// The video and cursor flows over real loopback sessions: chunk framing,
// the sender's refusals, feedback readers and pointer messages.

#include "support/media_sessions.hpp"

#include <bv/lan/video_stream.hpp>
#include <bv/net/mux.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace bv::lan::testing {
namespace {

using base::Bytes;
using net::VideoFeedback;
namespace quic = session::quic;
using namespace std::chrono_literals;

EncodedFrame frame_of(std::size_t size, bool key = false, std::uint64_t timestamp = 0) {
    EncodedFrame frame{Bytes(size), key, timestamp};
    for (std::size_t i = 0; i < size; ++i) frame.data[i] = std::uint8_t(i * 7 + size);
    return frame;
}

std::vector<FeedbackValue> drain(runtime::Runtime& rt, FeedbackReceiver& receiver) {
    std::vector<FeedbackValue> values;
    for (;;) {
        auto value = run_for(rt, receiver.receive(), 20s);
        if (!value) {
            ADD_FAILURE() << "no feedback value within 20 s";
            return values;
        }
        values.push_back(*value);
        if (std::holds_alternative<FeedbackEnd>(*value)) return values;
    }
}

FeedbackValue decoded(std::uint32_t id) { return VideoFeedback{VideoFeedback::Decoded{id}}; }
const FeedbackValue decode_failed = VideoFeedback{VideoFeedback::DecodeFailed{}};
const FeedbackValue next_display = VideoFeedback{VideoFeedback::NextDisplay{}};

// ---------------------------------------------------------------------------

TEST(FeedbackStream, SplitsMessagesAcrossReadsAndEndsAtABadType) {
    struct Case {
        std::vector<Bytes> reads;
        std::vector<FeedbackValue> values;
    };
    const Case cases[] = {
        {{{1, 0, 0, 0, 7, 2, 3}}, {decoded(7), decode_failed, next_display}},
        {{{1, 0}, {0, 0}, {9}}, {decoded(9)}},
        {{{2}, {4, 3}}, {decode_failed, FeedbackEnd{}}},
        {{{0}}, {FeedbackEnd{}}},
        {{{3, 1, 0, 0, 0, 1, 0xFF, 2}}, {next_display, decoded(1), FeedbackEnd{}}},
        {{{1, 0xFF, 0xFF, 0xFF}, {0xFF}}, {decoded(0xFFFFFFFF)}},
    };
    for (const auto& c : cases) {
        FeedbackStream stream;
        std::vector<FeedbackValue> values;
        for (const auto& read : c.reads) {
            auto got = feed_feedback_stream(stream, read);
            values.insert(values.end(), got.begin(), got.end());
        }
        EXPECT_EQ(values, c.values);
    }
    // Nothing after the end.
    FeedbackStream ended;
    feed_feedback_stream(ended, Bytes{9});
    EXPECT_TRUE(feed_feedback_stream(ended, Bytes{2}).empty());
}

// ---------------------------------------------------------------------------

class VideoFlow : public ::testing::TestWithParam<Transport> {
protected:
    runtime::Runtime rt;
    SessionPair pair{rt, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BothTransports, VideoFlow, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return transport_name(info.param); });

TEST_P(VideoFlow, FrameOf61440BytesIsOneChunkAndOneMoreByteMakesTwo) {
    auto flows = host_video_flows(rt, pair.host());
    auto controller = controller_video(rt, pair.controller());
    VideoSender sender(std::move(flows.video), 8);

    EXPECT_EQ(run_for(rt, send_video_frame(sender, frame_of(61440, true, 5))), std::optional(std::expected<std::uint32_t, StreamError>(0u)));
    EXPECT_EQ(run_for(rt, send_video_frame(sender, frame_of(61441, false, 6))), std::optional(std::expected<std::uint32_t, StreamError>(1u)));

    auto first = run_for(rt, read_video_chunk(controller.chunks));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->size(), 61453u);
    EXPECT_EQ((**first)[4], net::chunk_key_frame | net::chunk_last);
    auto second = run_for(rt, read_video_chunk(controller.chunks));
    auto third = run_for(rt, read_video_chunk(controller.chunks));
    ASSERT_TRUE(second && *second && third && *third);
    EXPECT_EQ((*second)->size(), 61453u);
    EXPECT_EQ((**second)[4], 0);
    EXPECT_EQ((*third)->size(), 14u);
    EXPECT_EQ((**third)[4], net::chunk_last);

    net::VideoReassembly reassembly;
    for (const auto* chunk : {&**second, &**third}) {
        auto got = net::reassemble_video(reassembly, *chunk);
        ASSERT_TRUE(got);
        if (chunk == &**third) {
            ASSERT_TRUE(*got);
            EXPECT_EQ((*got)->payload, frame_of(61441).data);
            EXPECT_EQ((*got)->frame_id, 1u);
            EXPECT_EQ((*got)->timestamp, 6u);
        }
    }
}

TEST_P(VideoFlow, FullRingRefusesTheNextFrameUntilAnAcknowledgement) {
    auto flows = host_video_flows(rt, pair.host());
    VideoSender sender(std::move(flows.video), 2);
    ASSERT_TRUE(run_for(rt, send_video_frame(sender, frame_of(10)))->has_value());
    ASSERT_TRUE(run_for(rt, send_video_frame(sender, frame_of(10)))->has_value());
    EXPECT_FALSE(sender.has_room());
    EXPECT_EQ(run_for(rt, send_video_frame(sender, frame_of(10))),
              std::optional(std::expected<std::uint32_t, StreamError>(std::unexpected(StreamError::Busy))));
    EXPECT_EQ(sender.ring().next_id, 2u);

    EXPECT_TRUE(sender.acknowledge(0, std::chrono::steady_clock::now()).value().has_value());
    EXPECT_EQ(run_for(rt, send_video_frame(sender, frame_of(10))),
              std::optional(std::expected<std::uint32_t, StreamError>(2u)));
}

TEST_P(VideoFlow, AfterAFailedFrameEveryLaterFrameIsRefused) {
    auto flows = host_video_flows(rt, pair.host());
    VideoSender sender(std::move(flows.video), 1000);
    pair.drop_controller();
    // The host notices the end a little later; frames up to then may go out.
    std::optional<std::expected<std::uint32_t, StreamError>> sent;
    for (int i = 0; i < 500; ++i) {
        sent = run_for(rt, send_video_frame(sender, frame_of(100)));
        ASSERT_TRUE(sent);
        if (!*sent) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(*sent);
    EXPECT_NE(sent->error(), StreamError::Busy);
    EXPECT_TRUE(sender.is_sending());
    const auto next_id = sender.ring().next_id;
    EXPECT_EQ(run_for(rt, send_video_frame(sender, frame_of(100))),
              std::optional(std::expected<std::uint32_t, StreamError>(std::unexpected(StreamError::Failed))));
    EXPECT_EQ(sender.ring().next_id, next_id);
}

TEST_P(VideoFlow, FeedbackReachesTheHostInOrderAndEndsAtABadMessage) {
    auto flows = host_video_flows(rt, pair.host());
    auto controller = controller_video(rt, pair.controller());
    if (GetParam() == Transport::Quic) {
        // Raw bytes, back to back, then a type byte 4.
        auto& send = std::get<quic::SendStream>(controller.feedback);
        ASSERT_TRUE(rt.block_on(send.write_all(Bytes{1, 0, 0, 0, 7, 2, 3})));
        ASSERT_TRUE(rt.block_on(send.write_all(Bytes{4, 1, 0, 0, 0, 8})));
    } else {
        auto& pump = *std::get<std::shared_ptr<session::PumpShared>>(controller.feedback);
        for (const auto& message : {Bytes{1, 0, 0, 0, 7}, Bytes{2}, Bytes{3}, Bytes{2, 0}, Bytes{1, 0, 0, 0, 8}})
            session::enqueue_channel(pump, net::mux_channel_video, message);
    }
    EXPECT_EQ(drain(rt, flows.feedback), (std::vector<FeedbackValue>{decoded(7), decode_failed, next_display, FeedbackEnd{}}));
    // The reader has stopped: the end stays the end.
    EXPECT_EQ(run_for(rt, flows.feedback.receive()), std::optional<FeedbackValue>(FeedbackEnd{}));
}

TEST_P(VideoFlow, SendFeedbackIsParsedByTheHostsReader) {
    auto flows = host_video_flows(rt, pair.host());
    auto controller = controller_video(rt, pair.controller());
    for (const auto& value : {VideoFeedback{VideoFeedback::Decoded{41}}, VideoFeedback{VideoFeedback::NextDisplay{}},
                              VideoFeedback{VideoFeedback::DecodeFailed{}}})
        ASSERT_TRUE(run_for(rt, send_feedback(controller.feedback, value))->has_value());
    for (const auto& expected : {decoded(41), next_display, decode_failed})
        EXPECT_EQ(run_for(rt, flows.feedback.receive()), std::optional(expected));
}

TEST_P(VideoFlow, FeedbackEndsWhenTheSessionEnds) {
    auto flows = host_video_flows(rt, pair.host());
    pair.drop_controller();
    EXPECT_EQ(drain(rt, flows.feedback), (std::vector<FeedbackValue>{FeedbackEnd{}}));
}

TEST_P(VideoFlow, PointerMessagesTravelOnTheCursorFlow) {
    auto flows = host_video_flows(rt, pair.host());
    auto controller = controller_video(rt, pair.controller());
    auto& cursor = *flows.cursor;
    using Pointer = net::PointerMessage;
    ASSERT_TRUE(run_for(rt, send_pointer_message(cursor, Pointer{Pointer::Position{640, 360}}))->has_value());
    ASSERT_TRUE(run_for(rt, send_pointer_message(cursor, Pointer{Pointer::Hidden{}}))->has_value());
    EXPECT_EQ(run_for(rt, send_pointer_message(cursor, Pointer{Pointer::Shape{32, 0, 32, 32, Bytes(4096)}})),
              std::optional(std::expected<void, StreamError>(std::unexpected(StreamError::BadShape))));
    // 262153 bytes: over a multiplexer channel's window, so TCP skips it.
    const auto large = run_for(rt, send_pointer_message(cursor, Pointer{Pointer::Shape{0, 0, 256, 256, Bytes(262144, 9)}}));
    ASSERT_TRUE(large);
    if (GetParam() == Transport::Tcp)
        EXPECT_EQ(*large, (std::expected<void, StreamError>(std::unexpected(StreamError::TooLarge))));
    else
        EXPECT_TRUE(large->has_value());
    ASSERT_TRUE(run_for(rt, send_pointer_message(cursor, Pointer{Pointer::Position{1, 2}}))->has_value());

    EXPECT_EQ(read_pointer_bytes(rt, controller.cursor), std::optional(Bytes{3, 2, 128, 1, 104}));
    EXPECT_EQ(read_pointer_bytes(rt, controller.cursor), std::optional(Bytes{2}));
    if (GetParam() == Transport::Quic) {
        auto shape = read_pointer_bytes(rt, controller.cursor);
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->size(), 262153u);
    }
    EXPECT_EQ(read_pointer_bytes(rt, controller.cursor), std::optional(Bytes{3, 0, 1, 0, 2}));
}

// ---------------------------------------------------------------------------
// QUIC only: the stream's first byte, the framing and a write that waits.

class QuicVideo : public ::testing::Test {
protected:
    runtime::Runtime rt;
    SessionPair pair{rt, Transport::Quic};
};

TEST_F(QuicVideo, ChunksAreLengthPrefixedOnTheStreamAfterTheKindByte) {
    // The router at the controller has read the kind byte 1.
    auto stream = run_for(rt, open_video_stream(pair.host().quic()->connection));
    ASSERT_TRUE(stream && *stream);
    auto listener = pair.controller().quic()->router->take(session::StreamKind::Video);
    ASSERT_TRUE(listener);
    auto at_controller = run_for(rt, listener->receive());
    ASSERT_TRUE(at_controller && *at_controller);

    VideoSender sender(std::move((*stream)->send), 4);
    ASSERT_TRUE(run_for(rt, send_video_frame(sender, frame_of(0)))->has_value());
    Bytes raw(4 + 13);
    ASSERT_TRUE(rt.block_on((*at_controller)->recv.read_exact(raw)));
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 9), (Bytes{0, 0, 0, 13, 0, 0, 0, 0, net::chunk_last}));
}

TEST_F(QuicVideo, SecondFrameWhileTheFirstIsWritingFailsWithoutSending) {
    auto flows = host_video_flows(rt, pair.host());
    auto controller = controller_video(rt, pair.controller());
    VideoSender sender(std::move(flows.video), 100);
    const auto big = frame_of(net::max_video_frame_size, true, 1);

    // The controller reads nothing, so the flow-control window and the send
    // buffer fill and a later frame's write waits.
    std::vector<std::future<std::expected<std::uint32_t, StreamError>>> writes;
    auto start = [&] {
        auto task = [](VideoSender& s, const EncodedFrame& f) -> boost::asio::awaitable<std::expected<std::uint32_t, StreamError>> {
            co_return co_await send_video_frame(s, f);
        }(sender, big);
        writes.push_back(boost::asio::co_spawn(rt.make_strand(), std::move(task), boost::asio::use_future));
    };
    bool blocked = false;
    for (int frames = 0; frames < 8 && !blocked; ++frames) {
        start();
        blocked = writes.back().wait_for(2s) == std::future_status::timeout;
        if (!blocked) {
            ASSERT_TRUE(writes.back().get().has_value());
        }
    }
    ASSERT_TRUE(blocked) << "the writes never waited";
    ASSERT_TRUE(sender.is_sending());
    const auto ids_before = sender.ring().next_id;
    EXPECT_EQ(run_for(rt, send_video_frame(sender, frame_of(1))),
              std::optional(std::expected<std::uint32_t, StreamError>(std::unexpected(StreamError::Busy))));
    EXPECT_EQ(sender.ring().next_id, ids_before);

    // Everything that arrives belongs to the frames already started.
    net::VideoReassembly reassembly;
    std::uint32_t completed = 0;
    while (completed < ids_before) {
        auto chunk = run_for(rt, read_video_chunk(controller.chunks));
        ASSERT_TRUE(chunk && *chunk);
        auto got = net::reassemble_video(reassembly, **chunk);
        ASSERT_TRUE(got);
        if (*got) {
            EXPECT_EQ((*got)->frame_id, completed);
            EXPECT_EQ((*got)->payload.size(), big.data.size());
            ++completed;
        }
    }
    EXPECT_EQ(writes.back().get(), (std::expected<std::uint32_t, StreamError>(ids_before - 1)));
    EXPECT_FALSE(sender.is_sending());
}

}  // namespace
}  // namespace bv::lan::testing
