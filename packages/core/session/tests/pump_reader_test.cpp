#include "support/tcp_loopback.hpp"

#include <bv/session/pump_reader.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace bv::session;
using namespace bv::session::testing;
using bv::base::Bytes;
using namespace std::chrono_literals;
namespace net = bv::net;

namespace {

const Instant t0 = Instant{} + 1000s;

PumpReader open_reader() {
    net::MuxDecoder decoder;
    decoder.session_open = true;
    return PumpReader{std::move(decoder), net::new_mux_receiver(), ping_bucket(t0), control_bucket(t0)};
}

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

Bytes first(Bytes bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

Bytes mux_message(const net::MuxControl& control) { return message_frames(255, net::encode_mux_control(control)); }

// Every item up to and including the first NeedBytes or Fault.
std::vector<PumpItem> drain(PumpReader& reader, Instant now = t0) {
    std::vector<PumpItem> items;
    for (;;) {
        items.push_back(next_pump_item(reader, now));
        const auto& last = items.back();
        if (std::holds_alternative<pump::NeedBytes>(last) || std::holds_alternative<pump::Fault>(last)) return items;
    }
}

TEST(PumpReader, EachKindOfFrameGivesItsItem) {
    const Bytes credit_return = net::encode_mux_control(net::MuxCredit{3, 20000});
    struct Case {
        std::string name;
        Bytes plaintext;
        std::vector<PumpItem> items;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {pump::NeedBytes{}}},
        {"half a frame", first(message_frames(3, filled(100, 1)), 50), {pump::NeedBytes{}}},
        {"a small message, credit not yet due", message_frames(3, filled(100, 1)),
         {pump::Delivery{3, filled(100, 1), std::nullopt}, pump::NeedBytes{}}},
        {"a message over the credit threshold returns its credit", message_frames(3, filled(20000, 2)),
         {pump::Delivery{3, filled(20000, 2), credit_return}, pump::NeedBytes{}}},
        {"a control message", message_frames(0, filled(10, 3)),
         {pump::Delivery{0, filled(10, 3), std::nullopt}, pump::NeedBytes{}}},
        {"credit from the peer", mux_message(net::MuxCredit{7, 4096}), {pump::Credit{7, 4096}, pump::NeedBytes{}}},
        {"a ping is answered with its payload", mux_message(net::MuxPing{{9, 8}}),
         {pump::Pong{net::encode_mux_control(net::MuxPong{{9, 8}})}, pump::NeedBytes{}}},
        {"a pong is dropped", mux_message(net::MuxPong{{1}}), {pump::NeedBytes{}}},
        {"an unknown channel", frame_bytes(9, true, filled(4, 0)), {pump::Fault{}}},
        {"a bad channel-255 message", message_frames(255, Bytes{7, 7}), {pump::Fault{}}},
        {"over the receive window", message_frames(3, filled(net::mux_window + 1, 4)), {pump::Fault{}}},
    };
    for (const auto& c : cases) {
        auto reader = open_reader();
        reader.decoder.append(c.plaintext);
        EXPECT_EQ(drain(reader), c.items) << c.name;
    }
}

TEST(PumpReader, AMessageSplitAcrossReadsComesWholeOnceItsLastFrameIsThere) {
    auto reader = open_reader();
    const Bytes message = filled(40000, 5);
    const Bytes frames = message_frames(1, message);
    const std::size_t half = frames.size() / 2;
    reader.decoder.append(ByteView(frames.data(), half));
    EXPECT_EQ(drain(reader), std::vector<PumpItem>{pump::NeedBytes{}});
    reader.decoder.append(ByteView(frames.data() + half, frames.size() - half));
    const auto items = drain(reader);
    ASSERT_EQ(items.size(), 2u);
    const auto& delivery = std::get<pump::Delivery>(items[0]);
    EXPECT_EQ(delivery.bytes, message);
    EXPECT_EQ(delivery.credit, net::encode_mux_control(net::MuxCredit{1, 40000}));
}

TEST(PumpReader, SmallMessagesReturnTheirCreditTogetherOnceOverTheThreshold) {
    auto reader = open_reader();
    for (int i = 0; i < 3; ++i) reader.decoder.append(message_frames(7, filled(6000, 6)));
    const auto items = drain(reader);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_FALSE(std::get<pump::Delivery>(items[0]).credit);
    EXPECT_FALSE(std::get<pump::Delivery>(items[1]).credit);
    EXPECT_EQ(std::get<pump::Delivery>(items[2]).credit, net::encode_mux_control(net::MuxCredit{7, 18000}));
}

TEST(PumpReader, PingsAndControlMessagesOverTheirRateEndTheSession) {
    struct Case {
        std::string name;
        Bytes one;
        std::size_t allowed;
    };
    const std::vector<Case> cases = {
        {"pings", mux_message(net::MuxPing{{}}), 10},
        {"control messages", message_frames(0, filled(10, 3)), 50},
    };
    for (const auto& c : cases) {
        auto reader = open_reader();
        for (std::size_t i = 0; i <= c.allowed; ++i) reader.decoder.append(c.one);
        const auto items = drain(reader);
        ASSERT_EQ(items.size(), c.allowed + 1) << c.name;
        EXPECT_TRUE(std::holds_alternative<pump::Fault>(items.back())) << c.name;
        // Time refills the bucket.
        auto later = open_reader();
        for (std::size_t i = 0; i < c.allowed; ++i) later.decoder.append(c.one);
        (void)drain(later);
        later.decoder.append(c.one);
        EXPECT_FALSE(std::holds_alternative<pump::Fault>(next_pump_item(later, t0 + 1s))) << c.name;
    }
}

}  // namespace
