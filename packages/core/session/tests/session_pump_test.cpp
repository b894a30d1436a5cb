#include "support/tcp_loopback.hpp"

#include <bv/runtime/timeout.hpp>
#include <bv/session/session_pump.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace bv::session;
using namespace bv::session::testing;
using bv::base::Bytes;
using namespace std::chrono_literals;
namespace net = bv::net;

namespace {

Bytes ping_frame(Bytes payload) { return message_frames(255, net::encode_mux_control(net::MuxPing{std::move(payload)})); }
Bytes envelope_frames(const Envelope& envelope) { return message_frames(0, encode_envelope(envelope)); }

class Pump : public ::testing::Test {
protected:
    // The pump on the server end, opened without a handshake; the raw peer
    // on the client end.
    void SetUp() override {
        auto leftovers = complete_tls(rt, pair);
        peer.emplace(rt, std::move(pair.client), std::move(leftovers.client));
        net::MuxDecoder decoder(leftovers.server);
        decoder.session_open = true;
        // The session's bucket sizes without their refill: the read task
        // waits while the test takes what it delivered, so with refills what
        // a burst gets would depend on how fast the test runs.
        const auto now = std::chrono::steady_clock::now();
        auto pings = ping_bucket(now);
        auto control = control_bucket(now);
        pings.rate = control.rate = 0;
        pump.emplace(start_tcp_pump(TcpHandover{std::move(pair.server.socket), pair.server.tls, std::move(decoder),
                                                net::new_mux_receiver(), net::new_mux_sender(net::max_payload),
                                                pings, control, 0, {}}));
    }

    std::optional<ControlEntry> recv(std::chrono::milliseconds limit = 5000ms) {
        auto got = rt.block_on(bv::runtime::with_timeout(limit, recv_pump_message(*pump)));
        if (!got) {
            timed_out = true;
            return std::nullopt;
        }
        return std::move(*got);
    }

    std::optional<Bytes> listen(PumpListener& listener, std::chrono::milliseconds limit = 5000ms) {
        auto got = rt.block_on(bv::runtime::with_timeout(limit, listener.receive()));
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    // Waits until the read task has recorded an end.
    bool ends_soon() {
        for (int i = 0; i < 500 && !is_ended(*pump->shared()); ++i) std::this_thread::sleep_for(10ms);
        return is_ended(*pump->shared());
    }

    bv::runtime::Runtime rt;
    LoopbackPair pair = connect_loopback(rt);
    std::optional<RawPeer> peer;
    std::optional<SessionPump> pump;
    bool timed_out = false;
};

TEST(PumpEnd, FirstRecordedCodeStays) {
    bv::runtime::Runtime rt;
    PumpShared shared(rt.executor(), net::new_mux_sender(net::max_payload));
    EXPECT_FALSE(is_ended(shared));
    EXPECT_EQ(end_code(shared), 1u);
    set_end(shared, 5);
    set_end(shared, 1);
    EXPECT_TRUE(is_ended(shared));
    EXPECT_EQ(end_code(shared), 5u);
}

TEST_F(Pump, ControlMessageOf64KiBIsSentAndOneByteMoreIsRefused) {
    EXPECT_EQ(send_control(*pump, envelope_of_size(65537)), std::unexpected(1u));
    ASSERT_TRUE(send_control(*pump, envelope_of_size(65536)));
    auto event = peer->next();
    auto* message = std::get_if<net::MuxMessage>(&event);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->channel, 0);
    EXPECT_EQ(message->bytes.size(), 65536u);
    // Nothing of the refused one follows.
    EXPECT_TRUE(std::holds_alternative<PeerTimeout>(peer->next(200ms)));
}

TEST_F(Pump, PeerClosingEndsTheSessionAfterTheQueuedMessages) {
    auto first = envelope_frames(Envelope{End{2}});
    auto second = envelope_frames(Envelope{ErrorMessage{4}});
    first.insert(first.end(), second.begin(), second.end());
    peer->write(first);
    peer->drop_connection();
    ASSERT_TRUE(ends_soon());
    EXPECT_EQ(send_on_channel(*pump, 1, Bytes{1}), std::unexpected(1u));
    EXPECT_EQ(send_control(*pump, Envelope{End{}}), std::unexpected(1u));
    auto a = recv();
    auto b = recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->first, 0);
    EXPECT_EQ(decode_envelope(a->second)->body, std::optional<EnvelopeBody>(End{2}));
    EXPECT_EQ(decode_envelope(b->second)->body, std::optional<EnvelopeBody>(ErrorMessage{4}));
    EXPECT_FALSE(recv());
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(end_code(*pump->shared()), 1u);
}

TEST_F(Pump, FiftyOneControlMessagesAtOnceDeliverFiftyThenEnd) {
    Bytes burst;
    for (std::uint32_t i = 0; i < 51; ++i) {
        auto one = envelope_frames(Envelope{End{i}});
        burst.insert(burst.end(), one.begin(), one.end());
    }
    peer->write(burst);
    std::uint32_t delivered = 0;
    while (auto entry = recv()) {
        EXPECT_EQ(decode_envelope(entry->second)->body, std::optional<EnvelopeBody>(End{delivered}));
        ++delivered;
    }
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(delivered, 50u);
    EXPECT_EQ(end_code(*pump->shared()), 1u);
}

TEST_F(Pump, PingsAreAnsweredUntilTheBucketIsEmpty) {
    Bytes burst;
    for (std::uint8_t i = 0; i < 11; ++i) {
        auto ping = ping_frame(Bytes(64, i));
        burst.insert(burst.end(), ping.begin(), ping.end());
    }
    peer->write(burst);
    ASSERT_TRUE(ends_soon());
    // The write task stops on the end, so pongs not yet written may stay so;
    // every pong that did arrive carries its ping's payload.
    for (std::uint8_t i = 0;; ++i) {
        auto event = peer->next(500ms);
        auto* message = std::get_if<net::MuxMessage>(&event);
        if (!message) break;
        ASSERT_LT(i, 10);
        Bytes expected(65, i);
        expected[0] = 3;
        EXPECT_EQ(message->bytes, expected);
    }
    EXPECT_EQ(end_code(*pump->shared()), 1u);
}

TEST_F(Pump, AnsweredPingCarriesTheSamePayload) {
    peer->write(ping_frame(Bytes{9, 8, 7}));
    auto event = peer->next();
    ASSERT_TRUE(std::holds_alternative<net::MuxMessage>(event));
    EXPECT_EQ(std::get<net::MuxMessage>(event), (net::MuxMessage{255, Bytes{3, 9, 8, 7}}));
    EXPECT_FALSE(is_ended(*pump->shared()));
}

TEST_F(Pump, MessageOnAnUnlistenedChannelReachesTheOwner) {
    peer->write(message_frames(5, Bytes{1, 2, 3}));
    auto entry = recv();
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (ControlEntry{5, Bytes{1, 2, 3}}));
}

TEST_F(Pump, ListenedChannelsReachTheirListeners) {
    auto video = pump->take_listener(3);
    auto input = pump->take_listener(1);
    auto pointer = pump->take_listener(7);
    ASSERT_TRUE(video && input && pointer);
    Bytes wire = message_frames(1, Bytes{1});
    for (auto part : {message_frames(7, Bytes{7}), message_frames(3, Bytes(40000, 3))})
        wire.insert(wire.end(), part.begin(), part.end());
    peer->write(wire);
    EXPECT_EQ(listen(*input), Bytes{1});
    EXPECT_EQ(listen(*pointer), Bytes{7});
    EXPECT_EQ(listen(*video), Bytes(40000, 3));
}

TEST_F(Pump, ASlowListenerHoldsBackEveryChannel) {
    auto video = pump->take_listener(3);
    Bytes wire;
    for (int i = 0; i < 20; ++i) {
        auto part = message_frames(3, Bytes(100, std::uint8_t(i)));
        wire.insert(wire.end(), part.begin(), part.end());
    }
    auto control = envelope_frames(Envelope{End{1}});
    wire.insert(wire.end(), control.begin(), control.end());
    peer->write(wire);
    EXPECT_FALSE(recv(500ms));
    EXPECT_TRUE(timed_out);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(listen(*video), Bytes(100, std::uint8_t(i)));
    auto entry = recv();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->first, 0);
}

TEST_F(Pump, ADroppedListenerEndsTheSessionWhenItsNextMessageArrives) {
    pump->take_listener(7).reset();
    peer->write(message_frames(7, Bytes{1}));
    ASSERT_TRUE(ends_soon());
    EXPECT_FALSE(recv());
}

TEST_F(Pump, ProtocolFaultsEndTheSession) {
    peer->write(Bytes{8, 0, 0, 0});
    ASSERT_TRUE(ends_soon());
    EXPECT_EQ(end_code(*pump->shared()), 1u);
}

// Messages are handed on a read at a time; those that came before a fault
// in the same read still arrive, on every channel, before the end.
TEST_F(Pump, MessagesBeforeAFaultInTheSameReadAreStillHandedOn) {
    auto video = pump->take_listener(3);
    ASSERT_TRUE(video);
    Bytes wire = message_frames(3, Bytes(40000, 3));
    for (auto part : {message_frames(5, Bytes{5}), message_frames(3, Bytes{4}), Bytes{8, 0, 0, 0}})
        wire.insert(wire.end(), part.begin(), part.end());
    peer->write(wire);
    EXPECT_EQ(listen(*video), Bytes(40000, 3));
    EXPECT_EQ(listen(*video), Bytes{4});
    EXPECT_EQ(listen(*video), std::nullopt);
    auto entry = recv();
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (ControlEntry{5, Bytes{5}}));
    EXPECT_FALSE(recv());
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(end_code(*pump->shared()), 1u);
}

TEST_F(Pump, CloseWritesTheQueuedEndThenCloseNotify) {
    ASSERT_TRUE(send_control(*pump, Envelope{End{7}}));
    rt.block_on(close_pump(*pump));
    auto event = peer->next();
    ASSERT_TRUE(envelope_in(event));
    EXPECT_EQ(envelope_in(event)->body, std::optional<EnvelopeBody>(End{7}));
    auto last = peer->next();
    ASSERT_TRUE(std::holds_alternative<PeerClosed>(last));
    EXPECT_TRUE(std::get<PeerClosed>(last).close_notify);
    EXPECT_EQ(end_code(*pump->shared()), 1u);
    EXPECT_FALSE(recv());
}

TEST_F(Pump, CloseKeepsAnEarlierCode) {
    set_end(*pump->shared(), 6);
    rt.block_on(close_pump(*pump));
    EXPECT_EQ(end_code(*pump->shared()), 6u);
}

TEST_F(Pump, CreditFromThePeerLetsAWaitingMessageContinue) {
    // Two messages of 200000 bytes exceed the window of 262144: the second
    // stops part-way until the peer credits the first.
    ASSERT_TRUE(send_on_channel(*pump, 3, Bytes(200000, 1)));
    ASSERT_TRUE(send_on_channel(*pump, 3, Bytes(200000, 2)));
    // The raw peer credits every delivered message at once.
    auto first = peer->next();
    ASSERT_TRUE(std::holds_alternative<net::MuxMessage>(first));
    EXPECT_EQ(std::get<net::MuxMessage>(first).bytes, Bytes(200000, 1));
    auto second = peer->next();
    ASSERT_TRUE(std::holds_alternative<net::MuxMessage>(second));
    EXPECT_EQ(std::get<net::MuxMessage>(second).bytes, Bytes(200000, 2));
}

TEST_F(Pump, WithoutCreditAMessageStopsAtTheWindow) {
    ASSERT_TRUE(send_on_channel(*pump, 3, Bytes(200000, 1)));
    ASSERT_TRUE(send_on_channel(*pump, 3, Bytes(200000, 2)));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(pump->shared()->sender_mutex);
    EXPECT_EQ(pump->shared()->sender.credit(3), 0u);
    EXPECT_EQ(pump->shared()->sender.queued(3), 1u);
}

TEST_F(Pump, MessagesQueuedWithoutCreditLeaveWhenTheyMay) {
    // The first message takes the whole window.
    ASSERT_TRUE(send_on_channel(*pump, 3, Bytes(net::mux_window, 1)));
    auto window_used = [&] {
        std::lock_guard lock(pump->shared()->sender_mutex);
        return pump->shared()->sender.credit(3) == 0 && pump->shared()->sender.queued(3) == 0;
    };
    for (int i = 0; i < 500 && !window_used(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(window_used());
    // Without credit an empty message still leaves at once; the other one
    // leaves when the peer credits the first.
    ASSERT_TRUE(send_on_channel(*pump, 3, Bytes{}));
    ASSERT_TRUE(send_on_channel(*pump, 3, Bytes(1000, 2)));
    const std::vector<Bytes> expected{Bytes(net::mux_window, 1), Bytes{}, Bytes(1000, 2)};
    for (const auto& bytes : expected) {
        auto event = peer->next();
        ASSERT_TRUE(std::holds_alternative<net::MuxMessage>(event));
        EXPECT_EQ(std::get<net::MuxMessage>(event), (net::MuxMessage{3, bytes}));
    }
}

TEST_F(Pump, ReceivedDataIsCreditedBackToThePeer) {
    auto video = pump->take_listener(3);
    peer->write(message_frames(3, Bytes(20000, 5)));
    EXPECT_EQ(listen(*video), Bytes(20000, 5));
    auto event = peer->next();
    ASSERT_TRUE(std::holds_alternative<net::MuxMessage>(event));
    EXPECT_EQ(std::get<net::MuxMessage>(event), (net::MuxMessage{255, Bytes{1, 3, 0, 0, 0x4E, 0x20}}));
}

}  // namespace
