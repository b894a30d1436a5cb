/*
 * Pins down the wire bytes and the state rules of video chunks, frame acknowledgements, decoder
 * feedback and pointer messages. Frames are cut by split_video_frame and fed in order through one
 * VideoReassembly, which carries the open frame and the last completed id from call to call.
 * SentFrames is the sender's counterpart: pushing hands out ids, and an acknowledgement uses up
 * entries. Expected encodings are spelled out as literals, so a layout change shows even if
 * encoder and decoder change together.
 */
#include <gtest/gtest.h>

#include <bv/net/video_format.hpp>
#include <chrono>

using namespace bv::net;
using namespace std::chrono_literals;

namespace {

// Byte i is (i * 7 + 3) mod 256, so 3, 10, 17 and so on. As 7 is odd, the values repeat only after
// 256 bytes, and a shift by anything but a multiple of 256 shows in a comparison.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 3);
    return b;
}

// Builds a single chunk without the splitter, so a test can choose ids, flags and timestamps that
// split_video_frame would not combine.
Bytes chunk(std::uint32_t id, std::uint8_t flags, std::uint64_t ts, ByteView payload = {}) {
    return encode_video_chunk({.frame_id = id, .flags = flags, .timestamp = ts, .payload = payload});
}

// Feeds every chunk but the last, which must complete the frame.
VideoFrame reassemble_all(VideoReassembly& state, const std::vector<Bytes>& chunks) {
    // The vector must hold at least one chunk, because back() below is undefined on an empty one.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        auto r = reassemble_video(state, chunks[i]);
        // The result has two layers: the outer one tells accepted from refused, the inner one
        // holds a frame only once its last chunk is in.
        EXPECT_TRUE(r.has_value() && !r->has_value()) << "chunk " << i;
    }
    auto r = reassemble_video(state, chunks.back());
    EXPECT_TRUE(r.has_value() && r->has_value());
    // EXPECT does not stop the test, so a failure returns an empty frame instead of dereferencing
    // a missing one.
    return r && *r ? **r : VideoFrame{};
}

// The delay of a valid acknowledgement (nothing when it answers no frame).
std::optional<std::chrono::nanoseconds> ack(SentFrames& ring, std::uint32_t id, Instant now) {
    auto r = take_acked_frame(ring, id, now);
    EXPECT_TRUE(r.has_value()) << "frame " << id;
    // A refused id also ends up as nullopt here, but the expectation above has then already failed
    // the test.
    return r ? *r : std::nullopt;
}

std::optional<VideoError> reassembly_error(VideoReassembly& state, ByteView bytes) {
    auto r = reassemble_video(state, bytes);
    EXPECT_FALSE(r.has_value());
    return r ? std::nullopt : std::optional(r.error());
}

}  // namespace

TEST(VideoChunk, HeaderIsIdFlagsTimestampBigEndian) {
    const Bytes payload{0xAA, 0xBB};
    // The payload starts at offset 13, after four bytes of id, one of flags and eight of
    // timestamp.
    EXPECT_EQ(chunk(0x01020304, 3, 0x1122334455667788, payload),
              (Bytes{1, 2, 3, 4, 3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xAA, 0xBB}));
}

TEST(VideoChunk, SplitCutsFramesIntoChunksOfAtMost61440Bytes) {
    struct Case {
        std::size_t frame;
        bool key;
        std::vector<std::size_t> chunk_sizes;
        std::vector<std::uint8_t> flags;
    };
    // Sizes include the 13-byte header. Flag bit 0 marks a key frame on every chunk, bit 1 only
    // the last chunk. A key frame of 122885 bytes gives 61440 + 61440 + 5, so sizes 61453, 61453,
    // 18 and flags 1, 1, 3. An exact multiple of 61440 gets no empty chunk at the end.
    const Case cases[] = {
        {0, false, {13}, {2}},
        {1, false, {14}, {2}},
        {61440, false, {61453}, {2}},
        {61441, false, {61453, 14}, {0, 2}},
        {61440 * 2 + 5, true, {61453, 61453, 18}, {1, 1, 3}},
        {61440 * 2, true, {61453, 61453}, {1, 3}},
    };
    for (const Case& c : cases) {
        const Bytes frame = pattern(c.frame);
        const auto chunks = split_video_frame(frame, 77, 5, c.key);
        // Must be an ASSERT, since the loop indexes chunk_sizes and flags by the chunk count.
        ASSERT_EQ(chunks.size(), c.chunk_sizes.size()) << c.frame;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].size(), c.chunk_sizes[i]) << c.frame << " chunk " << i;
            EXPECT_EQ(chunks[i][4], c.flags[i]) << c.frame << " chunk " << i;
            EXPECT_EQ(bv::base::get_be<std::uint32_t>(chunks[i]), 5u);
            // Offset 5 skips the id and the flag byte.
            EXPECT_EQ(bv::base::get_be<std::uint64_t>(ByteView(chunks[i]).subspan(5)), 77u);
        }
        VideoReassembly state;
        EXPECT_EQ(reassemble_all(state, chunks),
                  (VideoFrame{.payload = frame, .timestamp = 77, .frame_id = 5, .key_frame = c.key}))
            << c.frame;
        EXPECT_FALSE(state.in_progress);
        EXPECT_EQ(state.last_completed, 5u);
    }
}

TEST(VideoReassembly, RefusesChunkLengthsOutsideHeaderToMaximum) {
    VideoReassembly state;
    // 12 is one byte short of a header, and 61454 is one more than 13 + 61440.
    EXPECT_EQ(reassembly_error(state, Bytes(12)), VideoError::ChunkLength);
    EXPECT_EQ(reassembly_error(state, Bytes(61454)), VideoError::ChunkLength);
    Bytes longest = chunk(1, 0, 0, pattern(61440));
    EXPECT_TRUE(reassemble_video(state, longest).has_value());
}

TEST(VideoReassembly, RefusesFlagBytesAboveThree) {
    // Only bits 0 and 1 have a meaning, so 4 is the first refused value. A fresh state for each
    // value keeps the cases independent.
    for (std::uint8_t flags : {4, 5, 0x80, 0xFF}) {
        VideoReassembly state;
        EXPECT_EQ(reassembly_error(state, chunk(0, flags, 0)), VideoError::ChunkFlags) << int(flags);
    }
}

TEST(VideoReassembly, AcceptsOnlyFramesAfterTheLastCompleted) {
    VideoReassembly state;
    reassemble_all(state, split_video_frame(pattern(3), 1, 7, false));
    // A repeat of the completed id is as stale as an older one.
    EXPECT_EQ(reassembly_error(state, chunk(7, 2, 1)), VideoError::StaleFrame);
    EXPECT_EQ(reassembly_error(state, chunk(5, 2, 1)), VideoError::StaleFrame);
    // Frames may be skipped.
    const auto r = reassemble_video(state, chunk(9, 0, 2, pattern(4)));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    ASSERT_TRUE(state.in_progress);
    EXPECT_EQ(state.in_progress->frame_id, 9u);
}

TEST(VideoReassembly, ChunksMustContinueTheFrameInProgress) {
    VideoReassembly state;
    // Flags 1 is a key frame chunk without the last bit, so frame 9 stays open for the checks
    // below.
    ASSERT_TRUE(reassemble_video(state, chunk(9, 1, 100, pattern(10))).has_value());
    const VideoReassembly before = state;
    // Each chunk differs from the open frame in one field: lower id, higher id, timestamp, key
    // bit. Even the newer frame 10 does not displace the unfinished frame 9.
    EXPECT_EQ(reassembly_error(state, chunk(8, 1, 100)), VideoError::ChunkMismatch);
    EXPECT_EQ(reassembly_error(state, chunk(10, 1, 100)), VideoError::ChunkMismatch);
    EXPECT_EQ(reassembly_error(state, chunk(9, 1, 101)), VideoError::ChunkMismatch);
    EXPECT_EQ(reassembly_error(state, chunk(9, 0, 100)), VideoError::ChunkMismatch);
    // Errors leave the state as it was.
    EXPECT_EQ(state.in_progress, before.in_progress);
    EXPECT_EQ(state.last_completed, before.last_completed);
}

TEST(VideoReassembly, FrameMayReachEightMebibytesButNoMore) {
    {
        VideoReassembly state;
        const Bytes frame(max_video_frame_size, 0x5A);
        EXPECT_EQ(reassemble_all(state, split_video_frame(frame, 0, 0, true)).payload.size(),
                  max_video_frame_size);
    }
    {
        VideoReassembly state;
        // The splitter does not enforce the limit. Reassembly does, and only at the chunk that
        // would cross it, so all earlier chunks must be accepted.
        const auto chunks = split_video_frame(Bytes(max_video_frame_size + 1, 0x5A), 0, 0, true);
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_TRUE(reassemble_video(state, chunks[i]));
        // Taken before the refused chunk, to show that none of its bytes were appended.
        const std::size_t so_far = state.in_progress->payload.size();
        EXPECT_EQ(reassembly_error(state, chunks.back()), VideoError::FrameTooLarge);
        EXPECT_EQ(state.in_progress->payload.size(), so_far);
    }
}

TEST(VideoReassembly, EmptyFrameIsOneHeaderOnlyChunk) {
    const auto chunks = split_video_frame({}, 42, 3, false);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], (Bytes{0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 42}));
    VideoReassembly state;
    EXPECT_EQ(reassemble_all(state, chunks), (VideoFrame{.payload = {}, .timestamp = 42, .frame_id = 3}));
}

TEST(SentFrames, AcknowledgementGivesDelayOfThatFrameAndDropsOlderOnes) {
    const Instant t0{};
    SentFrames ring;
    // Ids count up from 0 in push order, and frame i is sent at i * 10 ms.
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(push_sent_frame(ring, t0 + i * 10ms), i);

    // Frame 2 left at 20 ms, so 65 - 20 gives 45 ms. Frames 0 to 2 leave the ring, and 3 and 4
    // stay.
    EXPECT_EQ(ack(ring, 2, t0 + 65ms), std::optional<std::chrono::nanoseconds>(45ms));
    ASSERT_EQ(ring.entries.size(), 2u);
    EXPECT_EQ(ring.entries.front().frame_id, 3u);

    // Frame 1 was sent but is already dropped, so a late acknowledgement gives no delay and is no
    // error.
    EXPECT_EQ(ack(ring, 1, t0 + 70ms), std::nullopt);
    EXPECT_EQ(ring.entries.size(), 2u);

    // Id 5 has not been handed out yet, which makes this an error, unlike the late id above.
    EXPECT_EQ(take_acked_frame(ring, 5, t0 + 70ms), std::unexpected(VideoError::InvalidAck));
    EXPECT_EQ(ring.entries.size(), 2u);

    EXPECT_EQ(push_sent_frame(ring, t0 + 80ms), 5u);
    EXPECT_EQ(ack(ring, 5, t0 + 81ms), std::optional<std::chrono::nanoseconds>(1ms));
    EXPECT_TRUE(ring.entries.empty());
}

TEST(SentFrames, DelayIsZeroWhenTheClockWentBackwards) {
    const Instant t0{};
    SentFrames ring;
    push_sent_frame(ring, t0 + 1s);
    // The plain difference would be minus one second; it is raised to zero.
    EXPECT_EQ(ack(ring, 0, t0), std::optional<std::chrono::nanoseconds>(0ns));
}

TEST(SentFrames, EmptyRingRefusesEveryAcknowledgement) {
    SentFrames ring;
    EXPECT_EQ(take_acked_frame(ring, 0, Instant{}), std::unexpected(VideoError::InvalidAck));
}

TEST(VideoFeedback, EncodesOneTypeByteAndTheFrameId) {
    EXPECT_EQ(encode_video_feedback({VideoFeedback::Decoded{0x01020304}}), (Bytes{1, 1, 2, 3, 4}));
    EXPECT_EQ(encode_video_feedback({VideoFeedback::DecodeFailed{}}), (Bytes{2}));
    EXPECT_EQ(encode_video_feedback({VideoFeedback::NextDisplay{}}), (Bytes{3}));
}

TEST(VideoFeedback, ParsesOnlyExactMessages) {
    struct Case {
        Bytes bytes;
        std::optional<VideoFeedback> parsed;
    };
    // The refused cases are an empty message, an id one byte short, a spare byte after each type,
    // and the unknown types 0 and 4 on either side of the valid range.
    const Case cases[] = {
        {{1, 0, 0, 0, 9}, VideoFeedback{VideoFeedback::Decoded{9}}},
        {{1, 0xFF, 0xFF, 0xFF, 0xFF}, VideoFeedback{VideoFeedback::Decoded{0xFFFFFFFF}}},
        {{2}, VideoFeedback{VideoFeedback::DecodeFailed{}}},
        {{3}, VideoFeedback{VideoFeedback::NextDisplay{}}},
        {{}, std::nullopt},
        {{1, 0, 0, 9}, std::nullopt},
        {{1, 0, 0, 0, 9, 0}, std::nullopt},
        {{2, 0}, std::nullopt},
        {{3, 3}, std::nullopt},
        {{0}, std::nullopt},
        {{4}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_video_feedback(c.bytes), c.parsed) << bv::base::to_hex(c.bytes);
}

TEST(VideoFeedback, StreamReaderSizeFollowsTheFirstByte) {
    // The size counts the type byte itself: 1 + 4 for the id. An unknown type gives no size, so a
    // reader cannot tell where the next message begins.
    EXPECT_EQ(video_feedback_size(1), 5u);
    EXPECT_EQ(video_feedback_size(2), 1u);
    EXPECT_EQ(video_feedback_size(3), 1u);
    EXPECT_EQ(video_feedback_size(0), std::nullopt);
    EXPECT_EQ(video_feedback_size(4), std::nullopt);
}

namespace {
PointerMessage shape(std::uint16_t w, std::uint16_t h, std::uint16_t hx, std::uint16_t hy) {
    // Widening w first keeps the product out of int, which two large 16-bit sides would overflow.
    return {PointerMessage::Shape{
        .hot_x = hx, .hot_y = hy, .width = w, .height = h, .pixels = pattern(std::size_t(w) * h * 4)}};
}
}  // namespace

TEST(PointerMessage, ShapeIsHeaderThenRgbaRows) {
    const auto bytes = encode_pointer_message(shape(32, 32, 31, 0));
    ASSERT_TRUE(bytes.has_value());
    // 9 header bytes plus 32 * 32 * 4 = 4096 pixel bytes. The header is the type, then hot_x,
    // hot_y, width and height as big-endian 16-bit values.
    EXPECT_EQ(bytes->size(), 4105u);
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 9), (Bytes{1, 0, 31, 0, 0, 0, 32, 0, 32}));
    EXPECT_EQ(Bytes(bytes->begin() + 9, bytes->end()), pattern(32 * 32 * 4));

    const auto largest = encode_pointer_message(shape(256, 256, 255, 255));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->size(), 262153u);
    EXPECT_GT(largest->size(), max_pointer_message_over_mux);  // valid, but skipped over TCP
}

TEST(PointerMessage, RefusesShapesOutsideTheirRules) {
    struct Case {
        PointerMessage message;
        PointerError error;
    };
    PointerMessage short_pixels = shape(2, 2, 0, 0);
    std::get<PointerMessage::Shape>(short_pixels.value).pixels.pop_back();
    // The hot spot must lie inside the shape, so 32 is the first bad value for a side of 32. Sides
    // run from 1 to 256. A zero side reports ShapeSize although hot spot 0 lies outside it too, so
    // the size rule takes precedence.
    const Case cases[] = {
        {shape(32, 32, 32, 0), PointerError::HotSpot},  {shape(32, 32, 0, 32), PointerError::HotSpot},
        {shape(257, 1, 0, 0), PointerError::ShapeSize}, {shape(1, 257, 0, 0), PointerError::ShapeSize},
        {shape(0, 1, 0, 0), PointerError::ShapeSize},   {shape(1, 0, 0, 0), PointerError::ShapeSize},
        {short_pixels, PointerError::PixelLength},
    };
    for (const Case& c : cases) EXPECT_EQ(encode_pointer_message(c.message), std::unexpected(c.error));
}

TEST(PointerMessage, HiddenAndPosition) {
    EXPECT_EQ(encode_pointer_message({PointerMessage::Hidden{}}), Bytes{2});
    // 640 is 2 * 256 + 128 and 360 is 1 * 256 + 104.
    EXPECT_EQ(encode_pointer_message({PointerMessage::Position{.x = 640, .y = 360}}),
              (Bytes{3, 2, 128, 1, 104}));
}
