// Streams of a direct session over real loopback QUIC connections: routing
// by kind byte, refusals, the hand-out of listeners, and the session
// receive step.

#include "support/quic_session_fixture.hpp"
#include "support/tcp_loopback.hpp"

#include <bv/net/mux.hpp>

namespace bv::session::testing {
namespace {

using base::Bytes;
namespace ip = boost::asio::ip;

TEST(UnmapV4Address, MappedAddressesBecomeIpv4AndOthersStay) {
    const std::pair<const char*, const char*> cases[] = {
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"::1", "::1"},
        {"10.0.0.1", "10.0.0.1"},
        {"2001:db8::1", "2001:db8::1"},
        {"::10.0.0.1", "::10.0.0.1"},
    };
    for (const auto& [in, out] : cases) {
        const ip::udp::endpoint udp(ip::make_address(in), 5000);
        EXPECT_EQ(unmap_v4_address(udp), ip::udp::endpoint(ip::make_address(out), 5000)) << in;
        const ip::tcp::endpoint tcp(ip::make_address(in), 5000);
        EXPECT_EQ(unmap_v4_address(tcp), ip::tcp::endpoint(ip::make_address(out), 5000)) << in;
    }
    EXPECT_TRUE(unmap_v4_address(ip::udp::endpoint(ip::make_address("::ffff:10.0.0.1"), 5000)).address().is_v4());
}

TEST(StreamKinds, OnlyFourBytesNameAKind) {
    for (int byte = 0; byte < 256; ++byte) {
        auto kind = parse_stream_kind(std::uint8_t(byte));
        const bool known = byte == 1 || byte == 2 || byte == 3 || byte == 0xF0;
        EXPECT_EQ(kind.has_value(), known) << byte;
        if (kind) {
            EXPECT_EQ(static_cast<int>(*kind), byte);
        }
    }
}

TEST(QuicTransportConfig, DirectSessionParameters) {
    const auto& config = quic_transport_config();
    EXPECT_EQ(config.idle_timeout, std::chrono::milliseconds(30'000));
    EXPECT_EQ(config.keep_alive, std::optional<std::chrono::milliseconds>(5'000));
    EXPECT_EQ(config.peer_bidi_streams, 4u);
    EXPECT_EQ(config.peer_uni_streams, 0u);
}

class StreamRouting : public QuicSessionTest {
public:
    // A stream from the controller whose first bytes are `first`.
    BiStream open_from_controller(ConnectionPair& pair, Bytes first) {
        auto stream = must(block(pair.controller.open_bi()));
        must(block(stream.send.write_all(first)));
        return stream;
    }

    // True when the other end refused the stream: reset and stopped with code 1.
    bool refused(BiStream& stream) {
        auto read = block(stream.recv.read_some(16));
        const bool reset = !read && read.error().kind == quic::QuicError::Kind::Reset && read.error().code == 1;
        auto stopped = block(stream.send.wait_acked_or_stopped());
        return reset && !stopped && stopped.error().kind == quic::QuicError::Kind::Stopped &&
               stopped.error().code == 1;
    }

    Bytes read_n(quic::RecvStream& stream, std::size_t n) {
        Bytes out(n, 0);
        EXPECT_TRUE(block(stream.read_exact(out)).has_value());
        return out;
    }

    std::optional<BiStream> next(StreamListener& listener) { return block(listener.receive()); }

    // A direct session at the host over a new connection whose control
    // stream the controller opened, without a handshake.
    struct RawSession {
        ConnectionPair pair;
        std::optional<BiStream> peer_control;
        std::optional<DirectSession> host;
    };
    RawSession raw_session() {
        RawSession s{connect_pair(), std::nullopt, std::nullopt};
        auto [peer, local] = open_stream(s.pair, Bytes{0, 0, 0, 0});
        s.peer_control = std::move(peer);
        auto control = start_quic_pump(std::move(local.recv), s.pair.host, rt.executor());
        s.host.emplace(DirectSession::from_quic(s.pair.host, std::move(local.send), std::move(control),
                                                control_bucket(std::chrono::steady_clock::now()), rt.executor()));
        // The empty message that made the stream visible.
        auto first = block(pump_step(*s.host));
        EXPECT_EQ(first, PumpStep(Envelope{}));
        return s;
    }
};

TEST_F(StreamRouting, RealSessionCarriesVideoCursorAndInputStreamsAndEndsWithCode0) {
    auto pair = connect_pair();
    AgentSide side;
    auto both = real_handshake(pair, answering(true), side);
    ASSERT_TRUE(std::holds_alternative<QuicHandover>(both.host));
    ASSERT_TRUE(std::holds_alternative<QuicHandover>(both.controller));
    auto host = DirectSession::from_quic(std::get<QuicHandover>(std::move(both.host)), rt.executor());
    auto controller = DirectSession::from_quic(std::get<QuicHandover>(std::move(both.controller)), rt.executor());

    // The host opens cursor and video, the controller input.
    auto cursor = must(block(host.quic()->connection.open_bi()));
    must(block(cursor.send.write_all(Bytes{3, 'c'})));
    auto video = must(block(host.quic()->connection.open_bi()));
    must(block(video.send.write_all(Bytes{1, 'v', 'i'})));
    auto input = must(block(controller.quic()->connection.open_bi()));
    must(block(input.send.write_all(Bytes{2, 'i', 'n', 'p'})));

    auto video_listener = controller.quic()->router->take(StreamKind::Video);
    ASSERT_TRUE(video_listener.has_value());
    auto video_at_controller = next(*video_listener);
    ASSERT_TRUE(video_at_controller.has_value());
    EXPECT_EQ(read_n(video_at_controller->recv, 2), (Bytes{'v', 'i'}));
    // Feedback flows back on the same stream.
    must(block(video_at_controller->send.write_all(Bytes{2})));
    EXPECT_EQ(read_n(video.recv, 1), Bytes{2});

    auto input_source = take_input_streams(host);
    ASSERT_TRUE(input_source.has_value());
    auto* input_listener = std::get_if<StreamListener>(&*input_source);
    ASSERT_NE(input_listener, nullptr);
    auto input_at_host = next(*input_listener);
    ASSERT_TRUE(input_at_host.has_value());
    EXPECT_EQ(read_n(input_at_host->recv, 3), (Bytes{'i', 'n', 'p'}));
    EXPECT_FALSE(take_input_streams(host).has_value());
    EXPECT_FALSE(controller.quic()->router->take(StreamKind::Video).has_value());

    // Control messages go on; an End closes the connection with code 0.
    ASSERT_TRUE(block(send_envelope_quic(host.quic()->control_send, Envelope{AuthResult{1, 2, 3}})).has_value());
    EXPECT_EQ(block(pump_step(controller)), PumpStep(Envelope{AuthResult{1, 2, 3}}));
    ASSERT_TRUE(block(send_envelope_quic(controller.quic()->control_send, Envelope{End{4}})).has_value());
    EXPECT_EQ(block(pump_step(host)), PumpStep(SessionEnded{4, true}));
    auto closed = block(controller.quic()->connection.closed());
    EXPECT_EQ(closed.kind, quic::CloseReason::Kind::Application);
    EXPECT_TRUE(closed.by_peer);
    EXPECT_EQ(closed.code, 0u);
    EXPECT_EQ(block(pump_step(controller)), PumpStep(SessionEnded{1}));
}

TEST_F(StreamRouting, UnknownKindsAreRefusedAndTheUnusedKindIsQueued) {
    auto s = raw_session();
    // More refused streams than the peer may have open at once: each gives
    // its room back.
    for (std::uint8_t kind : {0x00, 0x04, 0xF1, 0xFF, 0x05, 0x06}) {
        auto stream = open_from_controller(s.pair, Bytes{kind, 9, 9});
        EXPECT_TRUE(refused(stream)) << int(kind);
    }
    auto unused = open_from_controller(s.pair, Bytes{0xF0, 7});
    auto listener = s.host->quic()->router->take(StreamKind::Unused);
    ASSERT_TRUE(listener.has_value());
    auto got = next(*listener);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(read_n(got->recv, 1), Bytes{7});
}

TEST_F(StreamRouting, StreamEndingBeforeItsKindByteIsRefused) {
    auto s = raw_session();
    auto stream = must(block(s.pair.controller.open_bi()));
    must(stream.send.finish());
    auto read = block(stream.recv.read_some(16));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, quic::QuicError::Kind::Reset);
    EXPECT_EQ(read.error().code, 1u);
}

TEST_F(StreamRouting, SecondStreamOfAKindWhileTheFirstWaitsIsRefused) {
    auto s = raw_session();
    auto listener = s.host->quic()->router->take(StreamKind::Video);
    ASSERT_TRUE(listener.has_value());
    auto a = open_from_controller(s.pair, Bytes{1, 'a'});
    auto b = open_from_controller(s.pair, Bytes{1, 'b'});
    // Whichever arrived first waits in the queue; the other is refused.
    // Nothing comes back on the waiting one, so its read stays pending.
    auto a_read = boost::asio::co_spawn(rt.make_strand(), a.recv.read_some(16), boost::asio::use_future);
    auto b_read = boost::asio::co_spawn(rt.make_strand(), b.recv.read_some(16), boost::asio::use_future);
    auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
    ASSERT_TRUE(eventually([&] { return ready(a_read) || ready(b_read); }));
    const bool a_refused = ready(a_read);
    EXPECT_TRUE(refused(a_refused ? a : b));
    auto first = next(*listener);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(read_n(first->recv, 1), Bytes{std::uint8_t(a_refused ? 'b' : 'a')});
    // With the queue empty again another stream of the kind is taken.
    auto c = open_from_controller(s.pair, Bytes{1, 'c'});
    auto third = next(*listener);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(read_n(third->recv, 1), Bytes{'c'});
}

TEST_F(StreamRouting, DroppedListenerRefusesItsKind) {
    auto s = raw_session();
    { auto listener = s.host->quic()->router->take(StreamKind::Input); }
    auto stream = open_from_controller(s.pair, Bytes{2, 0});
    EXPECT_TRUE(refused(stream));
}

TEST_F(StreamRouting, ListenersEndWhenTheConnectionCloses) {
    auto s = raw_session();
    auto listener = s.host->quic()->router->take(StreamKind::Video);
    ASSERT_TRUE(listener.has_value());
    s.pair.controller.close(3, "");
    EXPECT_FALSE(next(*listener).has_value());
    EXPECT_EQ(block(pump_step(*s.host)), PumpStep(SessionEnded{3}));
}

TEST_F(StreamRouting, PeerCloseCodesSurfaceClampedFromTheReceiveStep) {
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {{7, 7}, {0, 1}, {4'000'000'000, 1}};
    for (const auto& [code, expected] : cases) {
        auto s = raw_session();
        s.pair.controller.close(code, "");
        EXPECT_EQ(block(pump_step(*s.host)), PumpStep(SessionEnded{expected})) << code;
    }
}

TEST_F(StreamRouting, ControlFloodBeyondTheBucketClosesWithCode1) {
    auto s = raw_session();
    Bytes burst;
    for (int i = 0; i < 120; ++i) {
        auto frame = frame_of(Envelope{AuthResult{1, 0, 0}});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    must(block(s.peer_control->send.write_all(burst)));
    int delivered = 0;
    for (;;) {
        auto step = block(pump_step(*s.host));
        if (std::holds_alternative<Envelope>(step)) {
            ++delivered;
            continue;
        }
        EXPECT_EQ(step, PumpStep(SessionEnded{1}));
        break;
    }
    // The raw session's first message took one token already.
    EXPECT_GE(delivered, 49);
    EXPECT_LT(delivered, 120);
    auto closed = block(s.pair.controller.closed());
    EXPECT_TRUE(closed.by_peer);
    EXPECT_EQ(closed.code, 1u);
}

TEST_F(StreamRouting, EndClosesWithCode0AfterTheEndOfTheControlStream) {
    auto s = raw_session();
    must(block(s.peer_control->send.write_all(frame_of(Envelope{End{8}}))));
    EXPECT_EQ(block(pump_step(*s.host)), PumpStep(SessionEnded{8, true}));
    // The host finished its side of the control stream before closing.
    auto rest = block(s.peer_control->recv.read_some(16));
    EXPECT_TRUE(rest.has_value() ? rest->empty() : rest.error().kind == quic::QuicError::Kind::Closed);
    EXPECT_EQ(block(s.pair.controller.closed()).code, 0u);
}

// The TCP form: the host's session over a pump whose peer writes raw frames.
class TcpDirectSession : public ::testing::Test {
public:
    void SetUp() override { open({net::mux_channel_video, net::mux_channel_input, net::mux_channel_pointer}); }

    void open(const std::vector<std::uint8_t>& channels) {
        session.reset();
        peer.reset();
        pair = connect_loopback(rt);
        auto leftovers = complete_tls(rt, pair);
        peer.emplace(rt, std::move(pair.client), std::move(leftovers.client));
        HandshakeRole role;
        role.message_step = [](const std::optional<EnvelopeBody>&, Instant) { return ActionList{action::Open{1}}; };
        role.timeout_step = [](Instant) { return ActionList{}; };
        role.prompt_answer = [](bool) { return ActionList{}; };
        auto opened = boost::asio::co_spawn(rt.make_strand(),
                                            handshake_tcp(std::move(pair.server.socket), pair.server.tls,
                                                          std::move(leftovers.server), std::move(role), {}),
                                            boost::asio::use_future);
        peer->write(message_frames(0, encode_envelope(Envelope{Hello{}})));
        auto outcome = opened.get();
        ASSERT_TRUE(std::holds_alternative<TcpHandover>(outcome));
        session.emplace(DirectSession::from_tcp(
            std::make_unique<SessionPump>(start_pump(std::get<TcpHandover>(std::move(outcome)), channels))));
    }

    PumpStep step() { return rt.block_on(pump_step(*session)); }

    runtime::Runtime rt;
    LoopbackPair pair = connect_loopback(rt);
    std::optional<RawPeer> peer;
    std::optional<DirectSession> session;
};

TEST_F(TcpDirectSession, ControlMessagesAndUnlistenedChannelsComeOutOfTheStep) {
    open({net::mux_channel_video});
    peer->write(message_frames(net::mux_channel_input, Bytes{1, 2, 3}));
    EXPECT_EQ(step(), PumpStep(UnlistenedMessage{net::mux_channel_input, Bytes{1, 2, 3}}));
    peer->write(message_frames(0, encode_envelope(Envelope{AuthResult{1, 0, 0}})));
    EXPECT_EQ(step(), PumpStep(Envelope{AuthResult{1, 0, 0}}));
}

TEST_F(TcpDirectSession, InputListenerIsHandedOutOnce) {
    auto input = take_input_streams(*session);
    ASSERT_TRUE(input.has_value());
    auto* listener = std::get_if<PumpListener>(&*input);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->channel(), net::mux_channel_input);
    EXPECT_FALSE(take_input_streams(*session).has_value());
}

TEST_F(TcpDirectSession, EndClosesThePumpAndEndsWithItsReason) {
    peer->write(message_frames(0, encode_envelope(Envelope{End{6}})));
    EXPECT_EQ(step(), PumpStep(SessionEnded{6, true}));
    auto event = peer->next_skipping(net::mux_channel_mux);
    ASSERT_TRUE(std::holds_alternative<PeerClosed>(event));
    EXPECT_TRUE(std::get<PeerClosed>(event).close_notify);
}

TEST_F(TcpDirectSession, UndecodableControlMessageEndsWithCode1) {
    peer->write(message_frames(0, Bytes{0xFF, 0xFF}));
    EXPECT_EQ(step(), PumpStep(SessionEnded{1}));
}

}  // namespace
}  // namespace bv::session::testing
