#include <bv/net/mux.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace bv::net;
using Kind = MuxError::Kind;

namespace {

MuxDecoder decoder_with(const Bytes& bytes, bool open = false) {
    MuxDecoder d(bytes);
    d.session_open = open;
    return d;
}

template <typename T>
using Step = std::expected<std::optional<T>, MuxError>;
// "More bytes needed" or "message not complete yet".
template <typename T>
Step<T> nothing() {
    return std::optional<T>();
}
template <typename T>
Step<T> got(T value) {
    return std::optional<T>(std::move(value));
}

Bytes filled(std::size_t n, std::uint8_t value = 0xab) { return Bytes(n, value); }

MuxFrame frame(std::uint8_t channel, std::size_t n, bool last) { return {channel, last, filled(n)}; }

// Frames the sender gives until it has nothing ready.
std::vector<MuxFrame> drain(MuxSender& sender) {
    std::vector<MuxFrame> out;
    while (auto f = next_mux_frame(sender)) out.push_back(std::move(*f));
    return out;
}

std::vector<int> channels_of(const std::vector<MuxFrame>& frames) {
    std::vector<int> out;
    for (const auto& f : frames) out.push_back(f.channel);
    return out;
}

// Payload size and last flag of each frame.
std::vector<std::pair<std::size_t, bool>> sizes_of(const std::vector<MuxFrame>& frames) {
    std::vector<std::pair<std::size_t, bool>> out;
    for (const auto& f : frames) out.emplace_back(f.payload.size(), f.last);
    return out;
}

// Takes a channel's credit down to what is left, by framing a message of
// the difference.
void spend_credit(MuxSender& sender, std::uint8_t channel, std::uint32_t left) {
    mux_enqueue(sender, channel, filled(sender.credit(channel) - left));
    while (sender.queued(channel) > 0) ASSERT_TRUE(next_mux_frame(sender));
    ASSERT_EQ(sender.credit(channel), left);
}

}  // namespace

TEST(MuxFrame, EncodesHeaderBigEndianThenPayload) {
    Bytes out{0xee};
    encode_mux_frame({7, true, Bytes{1, 2, 3}}, out);
    EXPECT_EQ(out, (Bytes{0xee, 7, 1, 0, 3, 1, 2, 3}));
    out.clear();
    encode_mux_frame({255, false, filled(max_payload)}, out);
    EXPECT_EQ(out.size(), mux_header_size + max_payload);
    EXPECT_EQ((Bytes{out[0], out[1], out[2], out[3]}), (Bytes{255, 0, 0x40, 0x00}));
}

TEST(MuxFrame, DecodesWhatWasEncodedAcrossPiecemealArrival) {
    Bytes wire;
    encode_mux_frame({0, false, Bytes{9, 8}}, wire);
    encode_mux_frame({255, true, Bytes{}}, wire);
    MuxDecoder d;
    for (std::size_t i = 0; i + 1 < 6; ++i) {
        d.append(ByteView(wire).subspan(i, 1));
        EXPECT_EQ(decode_mux_frame(d), nothing<MuxFrame>());
    }
    d.append(ByteView(wire).subspan(5));
    EXPECT_EQ(decode_mux_frame(d), got(MuxFrame{0, false, Bytes{9, 8}}));
    EXPECT_EQ(decode_mux_frame(d), got(MuxFrame{255, true, Bytes{}}));
    EXPECT_EQ(decode_mux_frame(d), nothing<MuxFrame>());
    EXPECT_EQ(d.buffered(), 0u);
}

TEST(MuxDecoder, ThreeBytesAskForMore) {
    auto d = decoder_with({0, 1, 0});
    EXPECT_EQ(decode_mux_frame(d), nothing<MuxFrame>());
}

struct HeaderCase {
    const char* name;
    Bytes header;
    bool open;
    MuxError error;
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class MuxDecoderHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(MuxDecoderHeader, FailsAtOnceAndKeepsTheBuffer) {
    const auto& c = GetParam();
    auto d = decoder_with(c.header, c.open);
    EXPECT_EQ(decode_mux_frame(d), std::unexpected(c.error));
    EXPECT_EQ(d.buffered(), c.header.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MuxDecoderHeader,
    testing::Values(
        HeaderCase{"LengthOver16384", {0, 1, 0x40, 0x01}, false, {Kind::FrameTooLong, 16385}},
        HeaderCase{"Channel8", {8, 0, 0, 0}, false, {Kind::InvalidChannel, 8}},
        HeaderCase{"Channel254", {254, 0, 0, 0}, true, {Kind::InvalidChannel, 254}},
        HeaderCase{"Flags2", {0, 2, 0, 0}, false, {Kind::BadFlags, 2}},
        HeaderCase{"Channel3BeforeOpen", {3, 1, 0, 0}, false, {Kind::ChannelNotOpen, 3}},
        HeaderCase{"Channel1BeforeOpen", {1, 0, 0, 5}, false, {Kind::ChannelNotOpen, 1}},
        // Checks run in the order channel, flags, length, open.
        HeaderCase{"ChannelBeforeFlags", {9, 7, 0xff, 0xff}, false, {Kind::InvalidChannel, 9}},
        HeaderCase{"FlagsBeforeLength", {0, 7, 0xff, 0xff}, false, {Kind::BadFlags, 7}},
        HeaderCase{"LengthBeforeOpen", {3, 0, 0xff, 0xff}, false, {Kind::FrameTooLong, 65535}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MuxDecoder, OpenSessionAcceptsChannelThreeAsAnEmptyLastFrame) {
    auto d = decoder_with({3, 1, 0, 0}, true);
    EXPECT_EQ(decode_mux_frame(d), got(MuxFrame{3, true, {}}));
}

TEST(MuxDecoder, ChannelsZeroAndTwoFiftyFiveAreAcceptedBeforeOpen) {
    auto d = decoder_with({0, 0, 0, 1, 42, 255, 1, 0, 0});
    EXPECT_EQ(decode_mux_frame(d), got(MuxFrame{0, false, {42}}));
    EXPECT_EQ(decode_mux_frame(d), got(MuxFrame{255, true, {}}));
}

TEST(MuxDecoder, FullPayloadWaitsForItsLastByte) {
    Bytes wire;
    encode_mux_frame({0, true, filled(max_payload)}, wire);
    MuxDecoder d(ByteView(wire).first(wire.size() - 1));
    EXPECT_EQ(decode_mux_frame(d), nothing<MuxFrame>());
    d.append(ByteView(wire).last(1));
    auto f = decode_mux_frame(d);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->payload.size(), max_payload);
}

TEST(MuxReceiver, ReassemblesConsecutiveFramesOfOneChannel) {
    auto r = new_mux_receiver();
    EXPECT_EQ(mux_receive(r, {0, false, {1, 2}}), nothing<MuxMessage>());
    EXPECT_EQ(mux_receive(r, {3, true, {7}}), got(MuxMessage{3, {7}}));
    EXPECT_EQ(mux_receive(r, {0, true, {3}}), got(MuxMessage{0, {1, 2, 3}}));
    EXPECT_EQ(r.buffered(0), 0u);
    EXPECT_EQ(mux_receive(r, {0, true, {}}), got(MuxMessage{0, {}}));
}

TEST(MuxReceiver, CreditedChannelTakesExactlyItsWindow) {
    auto r = new_mux_receiver();
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(mux_receive(r, frame(3, max_payload, i == 15)));
    EXPECT_EQ(r.window(3), 0u);
    EXPECT_EQ(mux_receive(r, frame(3, 1, true)), std::unexpected(MuxError{Kind::WindowExceeded, 3}));
    EXPECT_EQ(r.window(3), 0u);
    EXPECT_EQ(r.buffered(3), 0u);
    // The window is per channel.
    EXPECT_TRUE(mux_receive(r, frame(7, 1, true)));
}

TEST(MuxReceiver, WindowExceededLeavesThePartialMessage) {
    auto r = new_mux_receiver();
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(mux_receive(r, frame(1, max_payload, false)));
    EXPECT_EQ(mux_receive(r, frame(1, 1, true)), std::unexpected(MuxError{Kind::WindowExceeded, 1}));
    EXPECT_EQ(r.buffered(1), mux_window);
}

TEST(MuxReceiver, ControlChannelMessageCapIsInclusive) {
    auto r = new_mux_receiver();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mux_receive(r, frame(0, max_payload, false)), nothing<MuxMessage>());
    auto whole = mux_receive(r, frame(0, max_payload, true));
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->bytes.size(), 65536u);

    for (int i = 0; i < 4; ++i) ASSERT_TRUE(mux_receive(r, frame(0, max_payload, false)));
    EXPECT_EQ(mux_receive(r, frame(0, 1, true)), std::unexpected(MuxError{Kind::MessageTooLong, 0}));
    EXPECT_EQ(r.buffered(0), 65536u);
    // Channel 0 has no window.
    EXPECT_EQ(r.window(0), mux_window);
}

TEST(MuxReceiver, MuxChannelMessageCapIs256) {
    auto r = new_mux_receiver();
    EXPECT_TRUE(mux_receive(r, frame(255, 256, true)));
    EXPECT_EQ(mux_receive(r, frame(255, 257, true)), std::unexpected(MuxError{Kind::MessageTooLong, 255}));
    ASSERT_TRUE(mux_receive(r, frame(255, 200, false)));
    EXPECT_EQ(mux_receive(r, frame(255, 57, true)), std::unexpected(MuxError{Kind::MessageTooLong, 255}));
    EXPECT_EQ(r.buffered(255), 200u);
}

TEST(MuxCredit, ReturnsTheWholeCountOnceOverTheThreshold) {
    auto r = new_mux_receiver();
    ASSERT_TRUE(mux_receive(r, frame(3, 60000, true)));
    const auto window = r.window(3);
    EXPECT_EQ(mux_credit(r, 3, 16383), std::nullopt);
    EXPECT_EQ(r.consumed(3), 16383u);
    EXPECT_EQ(mux_credit(r, 3, 1), std::optional<MuxFrame>(MuxFrame{255, true, {1, 3, 0, 0, 0x40, 0}}));
    EXPECT_EQ(r.consumed(3), 0u);
    EXPECT_EQ(r.window(3), window + 16384);
    EXPECT_EQ(mux_credit(r, 3, 20000), std::optional<MuxFrame>(MuxFrame{255, true, {1, 3, 0, 0, 0x4e, 0x20}}));
    EXPECT_EQ(r.window(3), window + 36384);
}

TEST(MuxCredit, UncreditedChannelsTakeNoPart) {
    auto r = new_mux_receiver();
    for (std::uint8_t c : {std::uint8_t{0}, std::uint8_t{255}}) {
        EXPECT_EQ(mux_credit(r, c, 100000), std::nullopt);
        EXPECT_EQ(r.consumed(c), 0u);
    }
}

TEST(MuxCredit, WindowSaturates) {
    auto r = new_mux_receiver();
    for (int i = 0; i < 20000; ++i) mux_credit(r, 5, 0xFFFFFFFFu);
    EXPECT_EQ(r.window(5), 0xFFFFFFFFu);
}

struct ControlCase {
    const char* name;
    Bytes message;
    std::expected<MuxControl, MuxError> parsed;
    friend void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }
};

class MuxControlParse : public testing::TestWithParam<ControlCase> {};

TEST_P(MuxControlParse, Parses) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_mux_control(c.message), c.parsed);
    if (c.parsed) {
        EXPECT_EQ(encode_mux_control(*c.parsed), c.message);
    }
}

const auto bad_control = std::unexpected(MuxError{Kind::BadControl, 0});

INSTANTIATE_TEST_SUITE_P(
    Cases, MuxControlParse,
    testing::Values(ControlCase{"Credit", {1, 3, 0, 0, 0x40, 0}, MuxCredit{3, 16384}},
                    ControlCase{"CreditFor255", {1, 255, 0xff, 0xff, 0xff, 0xff}, MuxCredit{255, 0xFFFFFFFFu}},
                    ControlCase{"CreditInvalidChannel", {1, 9, 0, 0, 0, 1}, bad_control},
                    ControlCase{"CreditShort", {1, 3, 0, 0}, bad_control},
                    ControlCase{"CreditLong", {1, 3, 0, 0, 0, 0, 0}, bad_control},
                    ControlCase{"EmptyPing", {2}, MuxPing{}},
                    ControlCase{"Ping64", Bytes(65, 2), MuxPing{Bytes(64, 2)}},
                    ControlCase{"Ping65", Bytes(66, 2), bad_control},
                    ControlCase{"Pong", {3, 1, 2}, MuxPong{{1, 2}}},
                    ControlCase{"Pong65", Bytes(66, 3), bad_control},
                    ControlCase{"Empty", {}, bad_control},
                    ControlCase{"UnknownType", {4, 0}, bad_control},
                    ControlCase{"TypeZero", {0}, bad_control}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MuxSender, MessagesAreFramedInPlaceUpToMaxFrame) {
    auto s = new_mux_sender(max_payload);
    // A video chunk with its 13-byte header: four frames.
    mux_enqueue(s, 3, filled(61453));
    auto frames = drain(s);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].payload.size(), 61453u - 3 * max_payload);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].last, i == 3);
    EXPECT_EQ(s.credit(3), mux_window - 61453);

    auto small = new_mux_sender(5);
    mux_enqueue(small, 0, Bytes{1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(drain(small), (std::vector<MuxFrame>{{0, false, {1, 2, 3, 4, 5}}, {0, true, {6, 7}}}));
}

TEST(MuxSender, ControlFirstThenVideoAndPointerAlternate) {
    auto s = new_mux_sender(max_payload);
    mux_enqueue(s, 3, filled(3 * max_payload));
    mux_enqueue(s, 7, filled(3 * max_payload));
    mux_enqueue(s, 0, filled(10));
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) order.push_back(next_mux_frame(s)->channel);
    EXPECT_EQ(order, (std::vector<int>{0, 3, 7}));
    // Arriving control and input go before the next video frame.
    mux_enqueue(s, 255, Bytes{2});
    EXPECT_EQ(next_mux_frame(s)->channel, 255);
    EXPECT_EQ(next_mux_frame(s)->channel, 3);
    mux_enqueue(s, 1, filled(4));
    EXPECT_EQ(next_mux_frame(s)->channel, 1);
    EXPECT_EQ(channels_of(drain(s)), (std::vector<int>{7, 3, 7}));
}

TEST(MuxSender, TopTierTakesTurns) {
    auto s = new_mux_sender(100);
    for (int i = 0; i < 3; ++i) mux_enqueue(s, 255, Bytes{2});
    mux_enqueue(s, 0, filled(300));
    mux_enqueue(s, 1, filled(300));
    EXPECT_EQ(channels_of(drain(s)), (std::vector<int>{255, 0, 1, 255, 0, 1, 255, 0, 1}));
}

TEST(MuxSender, TiersAreServedStrictlyInOrder) {
    auto s = new_mux_sender(max_payload);
    for (std::uint8_t c : {6, 5, 4, 7, 3, 2, 1, 0, 255}) mux_enqueue(s, c, filled(1));
    EXPECT_EQ(channels_of(drain(s)), (std::vector<int>{255, 0, 1, 2, 3, 7, 4, 5, 6}));
}

TEST(MuxSender, ZeroCreditStillSendsAnEmptyMessage) {
    auto s = new_mux_sender(max_payload);
    spend_credit(s, 3, 0);
    mux_enqueue(s, 3, {});
    EXPECT_EQ(drain(s), (std::vector<MuxFrame>{{3, true, {}}}));
}

TEST(MuxSender, LongMessageWaitsForCredit) {
    auto s = new_mux_sender(max_payload);
    spend_credit(s, 3, 20000);
    mux_enqueue(s, 3, filled(40000));
    const std::vector<std::pair<std::size_t, bool>> half = {{16384, false}, {3616, false}};
    EXPECT_EQ(sizes_of(drain(s)), half);
    EXPECT_EQ(s.credit(3), 0u);

    mux_add_credit(s, 3, 20000);
    const std::vector<std::pair<std::size_t, bool>> rest = {{16384, false}, {3616, true}};
    EXPECT_EQ(sizes_of(drain(s)), rest);
    EXPECT_EQ(s.queued(3), 0u);
}

TEST(MuxSender, CreditlessChannelDoesNotBlockLowerTiers) {
    auto s = new_mux_sender(max_payload);
    spend_credit(s, 1, 0);
    mux_enqueue(s, 1, filled(5));
    EXPECT_EQ(next_mux_frame(s), std::nullopt);
    mux_enqueue(s, 4, filled(5));
    EXPECT_EQ(channels_of(drain(s)), (std::vector<int>{4}));
    EXPECT_EQ(s.queued(1), 1u);
}

TEST(MuxSender, NothingToSendWhenEmpty) {
    auto s = new_mux_sender(max_payload);
    EXPECT_EQ(next_mux_frame(s), std::nullopt);
}

TEST(MuxSender, CreditSaturates) {
    auto s = new_mux_sender(max_payload);
    mux_add_credit(s, 3, 0xFFFFFFFFu);
    EXPECT_EQ(s.credit(3), 0xFFFFFFFFu);
}

TEST(MuxEndToEnd, FramesOfASenderReassembleAtAReceiver) {
    auto s = new_mux_sender(max_payload);
    Bytes video(50000);
    for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<std::uint8_t>(i * 7);
    mux_enqueue(s, 3, video);
    mux_enqueue(s, 0, Bytes{1, 2, 3});
    mux_enqueue(s, 7, {});
    Bytes wire;
    for (const auto& f : drain(s)) encode_mux_frame(f, wire);

    MuxDecoder d(wire);
    d.session_open = true;
    auto r = new_mux_receiver();
    std::vector<MuxMessage> got;
    while (true) {
        auto f = decode_mux_frame(d);
        ASSERT_TRUE(f);
        if (!*f) break;
        auto m = mux_receive(r, std::move(**f));
        ASSERT_TRUE(m);
        if (*m) got.push_back(std::move(**m));
    }
    EXPECT_EQ(got, (std::vector<MuxMessage>{{0, {1, 2, 3}}, {7, {}}, {3, video}}));
}

// The in-place path the session's read task uses: plaintext appended in
// read-sized pieces that split frames anywhere, payloads taken as views and
// copied once into their messages, the consumed front dropped now and then.
TEST(MuxEndToEnd, InPlaceFramesSurviveManySplitReadsAndCompaction) {
    auto s = new_mux_sender(max_payload);
    std::vector<MuxMessage> sent;
    for (std::size_t i = 0; i < 24; ++i) {
        const std::uint8_t channel = (i % 3 == 0) ? 0 : 3;
        Bytes message(channel == 0 ? 100 + i : 61453 - i * 97);
        for (std::size_t k = 0; k < message.size(); ++k) message[k] = static_cast<std::uint8_t>(k * 13 + i);
        mux_enqueue(s, channel, message);
        sent.push_back({channel, std::move(message)});
    }
    mux_add_credit(s, 3, 4'000'000);
    Bytes wire;
    while (append_next_mux_frame(s, wire)) {
    }

    MuxDecoder d;
    d.session_open = true;
    auto r = new_mux_receiver();
    std::vector<MuxMessage> got;
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t n = std::min<std::size_t>(16384, wire.size() - at);
        bv::base::append(d.input(), ByteView(wire).subspan(at, n));
        at += n;
        while (true) {
            auto f = decode_mux_frame_view(d);
            ASSERT_TRUE(f);
            if (!*f) break;
            auto m = mux_receive_view(r, **f);
            ASSERT_TRUE(m) << m.error().display();
            if (*m) {
                if (auto credit = mux_credit(r, (*m)->channel, (*m)->bytes.size())) {
                    auto parsed = parse_mux_control(credit->payload);
                    ASSERT_TRUE(parsed);
                }
                got.push_back(std::move(**m));
            }
        }
    }
    EXPECT_EQ(d.buffered(), 0u);
    std::vector<MuxMessage> expected_video, expected_control, got_video, got_control;
    for (auto& m : sent) (m.channel == 0 ? expected_control : expected_video).push_back(m);
    for (auto& m : got) (m.channel == 0 ? got_control : got_video).push_back(m);
    EXPECT_EQ(got_video, expected_video);
    EXPECT_EQ(got_control, expected_control);
}

// Encoding straight into the output, and taking views to copy later, are
// the same step as taking a frame and encoding it: same bytes, same credit
// charged, same turn order.
TEST(MuxSender, AppendingOrViewingFramesMatchesTakingThem) {
    auto fill = [](MuxSender& s) {
        mux_enqueue(s, 3, filled(40000, 1));
        mux_enqueue(s, 7, filled(20000, 2));
        mux_enqueue(s, 0, filled(5, 3));
        mux_enqueue(s, 1, {});
        mux_enqueue(s, 255, Bytes{2});
    };
    auto taken = new_mux_sender(10000);
    auto appended = new_mux_sender(10000);
    auto viewed = new_mux_sender(10000);
    fill(taken);
    fill(appended);
    fill(viewed);
    Bytes expected;
    for (const auto& f : drain(taken)) encode_mux_frame(f, expected);
    Bytes wire;
    while (append_next_mux_frame(appended, wire)) {
    }
    EXPECT_EQ(wire, expected);

    // Every view is copied only after all were taken, with more messages
    // queued meanwhile: the views stay good.
    std::vector<Bytes> framed;
    std::vector<MuxFrameView> views;
    while (auto view = take_mux_frame_view(viewed, framed)) {
        views.push_back(*view);
        for (int i = 0; i < 40; ++i) mux_enqueue(viewed, 4, filled(100, 9));
        if (views.size() > 200) break;
    }
    Bytes copied;
    for (const auto& view : views) encode_mux_frame_view(view, copied);
    ASSERT_GE(copied.size(), expected.size());
    EXPECT_EQ(Bytes(copied.begin(), copied.begin() + std::ptrdiff_t(expected.size())), expected);
    // Each message framed to its end was handed over whole.
    for (const auto& whole : {filled(5, 3), filled(40000, 1), filled(20000, 2)})
        EXPECT_NE(std::find(framed.begin(), framed.end(), whole), framed.end());

    for (std::uint8_t c : {1, 3, 7}) {
        EXPECT_EQ(appended.credit(c), taken.credit(c));
        EXPECT_EQ(viewed.credit(c), taken.credit(c));
    }
    EXPECT_EQ(appended.queued(3), taken.queued(3));
    EXPECT_EQ(viewed.queued(3), taken.queued(3));
}

using MuxDeathTest = testing::Test;

TEST_F(MuxDeathTest, ProgrammingErrorsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Bytes out;
    EXPECT_DEATH(encode_mux_frame({0, true, filled(max_payload + 1)}, out),
                 "assertion failed: self\\.payload\\.len\\(\\) <= MAX_PAYLOAD");
    EXPECT_DEATH(new_mux_sender(0), "assertion failed: \\(1\\.\\.=MAX_PAYLOAD\\)\\.contains\\(&max_frame\\)");
    EXPECT_DEATH(new_mux_sender(max_payload + 1), "contains\\(&max_frame\\)");
    auto s = new_mux_sender(max_payload);
    EXPECT_DEATH(mux_enqueue(s, 8, {}), "unknown channel");
}
