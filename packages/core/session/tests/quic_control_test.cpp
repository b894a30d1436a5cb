// The control stream over real loopback QUIC connections: framing limits,
// the reading task and its end entry, the handshake driver with scripted
// and with real handshake machines.

#include "support/quic_session_fixture.hpp"
#include "support/tcp_loopback.hpp"

#include <mutex>

namespace bv::session::testing {
namespace {

using base::Bytes;

TEST(ControlFraming, LengthsUpTo65536AreAccepted) {
    const std::pair<Bytes, std::optional<std::uint32_t>> cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0, 0, 1, 0}, 256},
        {{0, 1, 0, 0}, 65536},
        {{0, 1, 0, 1}, std::nullopt},
        {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(control_frame_length(std::span<const std::uint8_t, 4>(header.data(), 4)), expected)
            << base::to_hex(header);
}

TEST(ControlFraming, EnvelopeOf65536BytesIsFramedAndOneMoreIsNot) {
    auto frame = encode_control_frame(envelope_of_size(65536));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->size(), 65540u);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 4), (Bytes{0, 1, 0, 0}));
    EXPECT_FALSE(encode_control_frame(envelope_of_size(65537)).has_value());
    EXPECT_EQ(encode_control_frame(Envelope{}), (Bytes{0, 0, 0, 0}));
}

// A handshake role whose answers the test decides.
struct Script {
    std::mutex mutex;
    std::vector<std::optional<EnvelopeBody>> received;
    std::vector<bool> answers;
    std::function<ActionList(const std::optional<EnvelopeBody>&)> on_message = [](const auto&) { return ActionList{}; };
    std::function<ActionList(bool)> on_answer = [](bool) { return ActionList{}; };
    std::function<bool()> first_check;

    // The steps run on the runtime's workers, so the test reads and clears
    // what they received under the same lock.
    std::vector<std::optional<EnvelopeBody>> seen() {
        std::lock_guard lock(mutex);
        return received;
    }
    void forget() {
        std::lock_guard lock(mutex);
        received.clear();
    }

    HandshakeRole role() {
        HandshakeRole r;
        r.message_step = [this](const std::optional<EnvelopeBody>& body, Instant) {
            std::lock_guard lock(mutex);
            received.push_back(body);
            return on_message(body);
        };
        r.timeout_step = [](Instant) { return ActionList{}; };
        r.prompt_answer = [this](bool yes) {
            std::lock_guard lock(mutex);
            answers.push_back(yes);
            return on_answer(yes);
        };
        r.first_message_check = first_check;
        return r;
    }
};

class QuicControl : public QuicSessionTest {
public:
    // The host's end of a control stream on which the controller wrote `first`.
    struct Control {
        ConnectionPair pair;
        BiStream peer;   // the controller's raw end
        BiStream local;  // the host's end
    };
    Control control(Bytes first) {
        auto pair = connect_pair();
        auto [peer, local] = open_stream(pair, std::move(first));
        return {std::move(pair), std::move(peer), std::move(local)};
    }

    // The host runs handshake_quic over the stream with the script's role.
    std::future<QuicOutcome> drive(Control& c, ActionList initial = {}, PromptHook hook = {}) {
        return start(handshake_quic(c.pair.host, std::move(c.local.send), std::move(c.local.recv), script.role(),
                                    std::move(initial), std::move(hook)));
    }

    static std::uint32_t ended_code(std::future<QuicOutcome>& outcome) {
        auto result = outcome.get();
        auto* ended = std::get_if<QuicEnded>(&result);
        EXPECT_NE(ended, nullptr);
        return ended ? ended->code : 999;
    }

    Script script;
};

TEST_F(QuicControl, ReaderDeliversEmptyAndFullMessagesThenTheEndWithoutCode) {
    Bytes wire{0, 0, 0, 0};
    auto hello = frame_of(Envelope{Hello{.protocol_version = 1}});
    wire.insert(wire.end(), hello.begin(), hello.end());
    auto c = control(wire);
    must(c.peer.send.finish());
    auto receiver = start_quic_pump(std::move(c.local.recv), c.pair.host, rt.executor());

    auto first = block(receiver.receive());
    ASSERT_TRUE(first && std::holds_alternative<ControlMessage>(*first));
    EXPECT_FALSE(std::get<ControlMessage>(*first).envelope.body.has_value());
    auto second = block(receiver.receive());
    ASSERT_TRUE(second && std::holds_alternative<ControlMessage>(*second));
    EXPECT_EQ(std::get<ControlMessage>(*second).envelope, (Envelope{Hello{.protocol_version = 1}}));
    EXPECT_LE(std::get<ControlMessage>(*first).read_at, std::get<ControlMessage>(*second).read_at);
    auto end = block(receiver.receive());
    ASSERT_TRUE(end && std::holds_alternative<ControlEnd>(*end));
    EXPECT_EQ(std::get<ControlEnd>(*end).peer_code, std::nullopt);
    EXPECT_FALSE(block(receiver.receive()).has_value());
}

TEST_F(QuicControl, ReaderStopsAtAnOversizedLengthOrAnUndecodableMessage) {
    for (Bytes wire : {Bytes{0, 1, 0, 1, 0x0A, 0}, Bytes{0, 0, 0, 2, 0xFF, 0xFF}}) {
        auto c = control(wire);
        auto receiver = start_quic_pump(std::move(c.local.recv), c.pair.host, rt.executor());
        auto end = block(receiver.receive());
        ASSERT_TRUE(end && std::holds_alternative<ControlEnd>(*end)) << base::to_hex(wire);
        EXPECT_EQ(std::get<ControlEnd>(*end).peer_code, std::nullopt);
        EXPECT_FALSE(block(receiver.receive()).has_value());
    }
}

TEST_F(QuicControl, EndEntryCarriesThePeersCloseCodeWhenItFitsIn32Bits) {
    const std::pair<std::uint64_t, std::optional<std::uint32_t>> cases[] = {
        {7, 7}, {0, 0}, {4'000'000'000, 4'000'000'000u}, {std::uint64_t(1) << 32, std::nullopt}};
    for (const auto& [code, expected] : cases) {
        auto c = control(frame_of(Envelope{End{1}}));
        auto receiver = start_quic_pump(std::move(c.local.recv), c.pair.host, rt.executor());
        auto message = block(receiver.receive());
        ASSERT_TRUE(message && std::holds_alternative<ControlMessage>(*message));
        c.pair.controller.close(code, "bye");
        auto end = block(receiver.receive());
        ASSERT_TRUE(end && std::holds_alternative<ControlEnd>(*end)) << code;
        EXPECT_EQ(std::get<ControlEnd>(*end).peer_code, expected) << code;
    }
}

TEST_F(QuicControl, SendWritesA65536ByteEnvelopeAndRefusesALargerOneWithoutWriting) {
    auto c = control(Bytes{0, 0, 0, 0});
    auto too_large = block(send_envelope_quic(c.local.send, envelope_of_size(65537)));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().kind, QuicSendError::Kind::TooLarge);
    const auto largest = envelope_of_size(65536);
    ASSERT_TRUE(block(send_envelope_quic(c.local.send, largest)).has_value());
    EXPECT_EQ(block(read_frame(c.peer.recv)), std::optional<Envelope>(largest));
}

TEST_F(QuicControl, EmptyEnvelopeReachesTheHandshakeAsNoBody) {
    script.on_message = [](const auto&) { return fail_session(ErrorCode::Protocol); };
    auto c = control(Bytes{0, 0, 0, 0});
    auto outcome = drive(c);
    EXPECT_EQ(ended_code(outcome), 1u);
    const auto received = script.seen();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].has_value());
}

TEST_F(QuicControl, PeerCloseCodeDuringTheHandshakeIsClamped) {
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {{7, 7}, {0, 1}, {4'000'000'000, 1}, {11, 1}};
    for (const auto& [code, expected] : cases) {
        auto c = control(frame_of(Envelope{Hello{}}));
        auto outcome = drive(c);
        ASSERT_TRUE(eventually([&] { return script.seen().size() == 1; }));
        c.pair.controller.close(code, "");
        EXPECT_EQ(ended_code(outcome), expected) << code;
        script.forget();
    }
}

TEST_F(QuicControl, OversizedLengthDuringTheHandshakeClosesWithCode1) {
    auto c = control(Bytes{0, 1, 0, 1});
    auto outcome = drive(c);
    EXPECT_EQ(ended_code(outcome), 1u);
    auto reason = block(c.pair.controller.closed());
    EXPECT_EQ(reason.kind, quic::CloseReason::Kind::Application);
    EXPECT_TRUE(reason.by_peer);
    EXPECT_EQ(reason.code, 1u);
}

TEST_F(QuicControl, BusyHostWritesTheErrorFinishesTheStreamAndClosesWithCode5) {
    script.first_check = [] { return false; };
    auto c = control(frame_of(Envelope{Hello{}}));
    auto outcome = drive(c);
    EXPECT_EQ(block(read_frame(c.peer.recv)), std::optional<Envelope>(Envelope{ErrorMessage{5}}));
    // Then the stream's clean end.
    auto rest = block(c.peer.recv.read_some(16));
    EXPECT_TRUE(rest.has_value() && rest->empty());
    EXPECT_EQ(ended_code(outcome), 5u);
    auto reason = block(c.pair.controller.closed());
    EXPECT_TRUE(reason.by_peer);
    EXPECT_EQ(reason.code, 5u);
    EXPECT_TRUE(script.seen().empty());
}

TEST_F(QuicControl, SendOfAnOversizedEnvelopeClosesWithCode1) {
    script.on_message = [](const auto&) {
        auto big = envelope_of_size(65537);
        return ActionList{action::Send{std::move(*big.body)}};
    };
    auto c = control(frame_of(Envelope{Hello{}}));
    auto outcome = drive(c);
    EXPECT_EQ(ended_code(outcome), 1u);
    EXPECT_EQ(block(c.pair.controller.closed()).code, 1u);
}

TEST_F(QuicControl, OpenHandsOverAndDropsTheActionsAfterIt) {
    script.on_message = [](const auto&) {
        return ActionList{action::Status{"fine"}, action::Open{0x1FF}, action::Send{End{3}}};
    };
    auto c = control(frame_of(Envelope{Hello{}}));
    auto outcome = drive(c).get();
    auto* open = std::get_if<QuicHandover>(&outcome);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->permissions, 0x1FFu);
    EXPECT_EQ(open->actions, (ActionList{action::Status{"fine"}, action::Open{0x1FF}}));
    EXPECT_EQ(open->control_bucket.tokens, 50);
    EXPECT_EQ(open->control_bucket.capacity, 50);
    EXPECT_EQ(open->control_bucket.rate, 20);
    // The first thing on the stream is what the new owner sends.
    ASSERT_TRUE(block(send_envelope_quic(open->control_send, Envelope{End{9}})).has_value());
    EXPECT_EQ(block(read_frame(c.peer.recv)), std::optional<Envelope>(Envelope{End{9}}));
    // The reading task goes on feeding the same queue.
    must(block(c.peer.send.write_all(frame_of(Envelope{End{4}}))));
    auto next = block(open->control.receive());
    ASSERT_TRUE(next && std::holds_alternative<ControlMessage>(*next));
    EXPECT_EQ(std::get<ControlMessage>(*next).envelope, (Envelope{End{4}}));
}

TEST_F(QuicControl, PromptWithoutHookIsAnsweredNoAndWithHookTheAnswerIsUsed) {
    for (bool with_hook : {false, true}) {
        script.answers.clear();
        script.on_message = [](const auto&) { return ActionList{action::Prompt{}}; };
        script.on_answer = [](bool yes) { return yes ? ActionList{action::Open{2}} : fail_session(ErrorCode::Declined); };
        auto c = control(frame_of(Envelope{Hello{}}));
        auto outcome = drive(c, {}, with_hook ? answering(true) : PromptHook{}).get();
        EXPECT_EQ(script.answers, std::vector<bool>{with_hook});
        EXPECT_EQ(std::holds_alternative<QuicHandover>(outcome), with_hook);
    }
}

TEST_F(QuicControl, DroppedPromptChannelCountsAsNo) {
    script.on_message = [](const auto&) { return ActionList{action::Prompt{}}; };
    script.on_answer = [](bool yes) { return yes ? ActionList{action::Open{2}} : fail_session(ErrorCode::Declined); };
    PromptHook hook = [this] { return runtime::OneShot<bool>::make(rt.executor()).second; };
    auto c = control(frame_of(Envelope{Hello{}}));
    auto outcome = drive(c, {}, hook);
    EXPECT_EQ(ended_code(outcome), 7u);
    EXPECT_EQ(script.answers, std::vector<bool>{false});
}

TEST_F(QuicControl, RealHandshakeOpensOnBothEndsOverTheControlStream) {
    auto pair = connect_pair();
    AgentSide side;
    auto both = real_handshake(pair, answering(true), side);
    auto* controller = std::get_if<QuicHandover>(&both.controller);
    auto* host = std::get_if<QuicHandover>(&both.host);
    ASSERT_NE(controller, nullptr) << std::get<QuicEnded>(both.controller).code;
    ASSERT_NE(host, nullptr) << std::get<QuicEnded>(both.host).code;
    EXPECT_EQ(controller->permissions, 0x1FFu);
    EXPECT_EQ(host->permissions, 0x1FFu);
    EXPECT_TRUE(holds<action::Open>(controller->actions));
    EXPECT_TRUE(std::holds_alternative<action::Open>(host->actions.back()));
    EXPECT_TRUE(holds_session_slot(side.slot));
    auto summary = side.summary->get();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->name, "test controller");
}

TEST_F(QuicControl, RealHandshakeWhileAnotherSessionHoldsTheHostIsBusy) {
    auto pair = connect_pair();
    AgentSide side;
    side.flag->store(true);  // another session holds the host
    auto both = real_handshake(pair, answering(true), side);
    ASSERT_TRUE(std::holds_alternative<QuicEnded>(both.host));
    ASSERT_TRUE(std::holds_alternative<QuicEnded>(both.controller));
    EXPECT_EQ(std::get<QuicEnded>(both.host).code, 5u);
    EXPECT_EQ(std::get<QuicEnded>(both.controller).code, 5u);
    // Both ends close with 5; which close the controller sees first is a race.
    auto closed = block(pair.controller.closed());
    EXPECT_EQ(closed.code, 5u);
}

TEST_F(QuicControl, WrongPasswordFailsBothEndsWithAuthFailed) {
    auto pair = connect_pair();
    records.reset();
    auto made = crypto::new_password_records(host_tls.identity.public_key());
    must(crypto::opaque_register(made, crypto::password_slot_random, base::as_bytes(std::string_view("other"))));
    records = std::make_shared<const crypto::PasswordRecords>(std::move(made));
    AgentSide side;
    auto both = real_handshake(pair, answering(true), side);
    ASSERT_TRUE(std::holds_alternative<QuicEnded>(both.host));
    ASSERT_TRUE(std::holds_alternative<QuicEnded>(both.controller));
    EXPECT_EQ(std::get<QuicEnded>(both.host).code, static_cast<std::uint32_t>(ErrorCode::AuthFailed));
    EXPECT_EQ(std::get<QuicEnded>(both.controller).code, static_cast<std::uint32_t>(ErrorCode::AuthFailed));
    EXPECT_FALSE(holds_session_slot(side.slot));
}

TEST_F(QuicControl, BothEndsSeeTheSameExportAndEachOthersCertificate) {
    auto pair = connect_pair();
    crypto::ChannelBinding context{};
    context[0] = 7;
    auto at_controller = box_quic_connection(pair.controller)(context);
    auto at_host = box_quic_connection(pair.host)(context);
    ASSERT_TRUE(at_controller.has_value());
    EXPECT_EQ(at_controller, at_host);
    context[1] = 1;
    EXPECT_NE(export_binding_quic(pair.host, context), at_host);
    EXPECT_EQ(quic_alpn_version(pair.host, 1), std::uint16_t(1));
    EXPECT_EQ(quic_peer_certificate(pair.host), std::optional<Bytes>(controller_tls.certificate));
    EXPECT_EQ(quic_peer_certificate(pair.controller), std::optional<Bytes>(host_tls.certificate));
}

}  // namespace
}  // namespace bv::session::testing
