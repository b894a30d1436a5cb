/*
 * Runs the server side of the TCP handshake against a raw client over loopback TLS, and checks the
 * frames sent, the steps called and the outcome returned. Most tests fill in a script of canned
 * answers, call start to finish TLS and spawn the driver on a strand, then write and read frames
 * from the test thread and take the result from a future. The script is reached through a pointer
 * while the driver runs, so it has to outlive the driver. Other tests call the TLS helpers
 * directly, and the last one uses real agent handshakes to show that a blocked step leaves the
 * runtime's workers free.
 */
#include "support/tcp_loopback.hpp"

#include <bv/crypto/lockout.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/session/agent_handshake.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

using namespace bv::session;
using namespace bv::session::testing;
using bv::base::Bytes;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace net = bv::net;

namespace {

// A handshake role whose answers the test decides.
struct Script {
    // Held by the message and prompt steps while they record. The tests read the two lists after
    // the outcome future is ready, so they take no lock of their own.
    std::mutex mutex;
    std::vector<std::optional<EnvelopeBody>> received;
    std::vector<bool> prompt_answers;
    // Atomic because tests read it while the driver is still running.
    std::atomic<int> ticks{0};
    // Called with the mutex already held: a callback may read received directly, but locking again
    // would deadlock, as std::mutex is not recursive.
    std::function<ActionList(const std::optional<EnvelopeBody>&)> on_message = [](const auto&) { return ActionList{}; };
    std::function<ActionList(bool)> on_prompt = [](bool) { return ActionList{}; };
    std::function<bool()> first_check;

    // The role keeps a pointer to this script, so on_message and on_prompt are looked up at each
    // call.
    HandshakeRole role() {
        HandshakeRole r;
        r.message_step = [this](const std::optional<EnvelopeBody>& body, Instant) {
            std::lock_guard lock(mutex);
            received.push_back(body);
            return on_message(body);
        };
        r.timeout_step = [this](Instant) {
            ++ticks;
            return ActionList{};
        };
        r.prompt_answer = [this](bool yes) {
            std::lock_guard lock(mutex);
            prompt_answers.push_back(yes);
            return on_prompt(yes);
        };
        // Copied here, unlike the callbacks above, so first_check must be set before start calls
        // role().
        r.first_message_check = first_check;
        return r;
    }
};

// Channel 0 carries the handshake's envelopes; channel 255, used below, carries mux control
// messages such as pings.
Bytes envelope_frames(const Envelope& envelope) { return message_frames(0, encode_envelope(envelope)); }

Bytes ping_frame(Bytes payload) { return message_frames(255, net::encode_mux_control(net::MuxPing{std::move(payload)})); }

class TcpHandshake : public ::testing::Test {
protected:
    // The driver on the server end, the raw peer on the client end.
    std::future<TcpOutcome> start(ActionList initial = {}, PromptHook hook = {}) {
        // Plaintext that either end read beyond its last TLS message comes back as leftovers. It
        // is passed on to the driver and the peer, since those bytes can no longer be read from
        // the sockets.
        auto leftovers = complete_tls(rt, pair);
        // Both sockets are moved out of the pair, so one pair serves one start; a test that starts
        // again needs a new pair.
        peer.emplace(rt, std::move(pair.client), std::move(leftovers.client));
        return asio::co_spawn(rt.make_strand(),
                              handshake_tcp(std::move(pair.server.socket), pair.server.tls, std::move(leftovers.server),
                                            script.role(), std::move(initial), std::move(hook)),
                              asio::use_future);
    }

    // Takes the value out of the future, so it can be called once per outcome. If the driver
    // handed over instead of ending, the failure is recorded and code 0 is returned, which matches
    // none of the codes the callers expect.
    static TcpEnded ended(std::future<TcpOutcome>& outcome) {
        EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
        auto result = outcome.get();
        EXPECT_TRUE(std::holds_alternative<TcpEnded>(result));
        if (auto* e = std::get_if<TcpEnded>(&result)) return std::move(*e);
        return TcpEnded{0, {}};
    }

    // Declared first because the pair's initialiser uses it, and so destroyed after the sockets,
    // script and peer below.
    bv::runtime::Runtime rt;
    LoopbackPair pair = connect_loopback(rt);
    Script script;
    // Optional because the raw peer takes over the client end, which is ready only once TLS is
    // complete.
    std::optional<RawPeer> peer;
};

TEST_F(TcpHandshake, ElevenPingsAtOnceGetTenPongsThenAProtocolError) {
    auto outcome = start();
    // All eleven pings go out in one write, so they arrive well inside the 200 ms that would earn
    // another token. The bucket starts with ten, which leaves the eleventh without one.
    Bytes burst;
    for (std::uint8_t i = 0; i < 11; ++i) {
        // The index in the payload lets the loop below check that pongs come back in the order of
        // the pings.
        auto ping = ping_frame(Bytes{i, 0xEE, i});
        burst.insert(burst.end(), ping.begin(), ping.end());
    }
    peer->write(burst);
    for (std::uint8_t i = 0; i < 10; ++i) {
        auto event = peer->next();
        auto* message = std::get_if<net::MuxMessage>(&event);
        ASSERT_NE(message, nullptr) << "pong " << int(i);
        EXPECT_EQ(message->channel, 255);
        // A pong is the byte 3 followed by the ping's payload, unchanged.
        EXPECT_EQ(message->bytes, (Bytes{3, i, 0xEE, i}));
    }
    EXPECT_EQ(error_code_in(peer->next()), 1u);
    EXPECT_EQ(ended(outcome).code, 1u);
    // The error message comes first and then an orderly TLS close, so the peer learns the reason
    // before the connection goes.
    EXPECT_TRUE(std::get<PeerClosed>(peer->next()).close_notify);
}

TEST_F(TcpHandshake, OnePingEvery200MillisecondsIsSustained) {
    auto outcome = start();
    // Twenty pings are twice the bucket's capacity. They pass because each 200 ms pause earns back
    // the one token a ping costs; without the refill the eleventh would be refused.
    for (int i = 0; i < 20; ++i) {
        peer->write(ping_frame(Bytes{std::uint8_t(i)}));
        auto event = peer->next();
        auto* message = std::get_if<net::MuxMessage>(&event);
        ASSERT_NE(message, nullptr) << "ping " << i;
        EXPECT_EQ(message->bytes, (Bytes{3, std::uint8_t(i)}));
        std::this_thread::sleep_for(200ms);
    }
    peer->drop_connection();
    EXPECT_EQ(ended(outcome).code, 1u);
    // The loop lasts about four seconds, so this shows that steady traffic does not keep the
    // timeout step from running.
    EXPECT_GE(script.ticks.load(), 2);
}

TEST_F(TcpHandshake, DataChannelBeforeOpenIsAProtocolError) {
    auto outcome = start();
    // A bare four-byte frame header for channel 3 with no payload: the channel alone is enough to
    // end a handshake that has not opened yet.
    peer->write(Bytes{3, 1, 0, 0});
    EXPECT_EQ(error_code_in(peer->next()), 1u);
    EXPECT_EQ(ended(outcome).code, 1u);
}

TEST_F(TcpHandshake, BadControlAndUndecodableEnvelopeAreProtocolErrors) {
    // Both inputs are framed correctly, so the error comes from the layer above: the control
    // decoder refuses the body 9, and the envelope decoder refuses the two 0xFF bytes.
    for (Bytes wire : {message_frames(255, Bytes{9}), message_frames(0, Bytes{0xFF, 0xFF})}) {
        // The previous round moved the pair's sockets away, so each input gets a fresh connection.
        pair = connect_loopback(rt);
        peer.reset();
        auto outcome = start();
        peer->write(wire);
        EXPECT_EQ(error_code_in(peer->next()), 1u);
        EXPECT_EQ(ended(outcome).code, 1u);
    }
}

TEST_F(TcpHandshake, CreditAndPongAreIgnoredAndOpenHandsEverythingOver) {
    script.on_message = [](const auto&) {
        // Status and Open come back in the handover's actions. The Send behind Open does not, and
        // it is not left in the sender's queue either.
        return ActionList{action::Status{"fine"}, action::Open{0x1FF}, action::Send{End{3}}};
    };
    auto outcome = start();
    Bytes wire = message_frames(255, net::encode_mux_control(net::MuxCredit{3, 1000}));
    auto pong = message_frames(255, net::encode_mux_control(net::MuxPong{Bytes{1, 2}}));
    auto hello = envelope_frames(Envelope{Hello{.protocol_version = 1}});
    auto early = frame_bytes(255, true, net::encode_mux_control(net::MuxPing{Bytes{7}}));
    // The order matters: credit and pong come before the Hello that opens the session, and the
    // ping comes after it. One write puts that ping in reach of the driver's reads before the
    // session opens.
    for (auto* part : {&pong, &hello, &early}) wire.insert(wire.end(), part->begin(), part->end());
    peer->write(wire);

    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto result = outcome.get();
    auto* open = std::get_if<TcpHandover>(&result);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->permissions, 0x1FFu);
    EXPECT_TRUE(open->decoder.session_open);
    ASSERT_EQ(open->actions.size(), 2u);
    EXPECT_EQ(open->actions[0], HandshakeAction(action::Status{"fine"}));
    EXPECT_EQ(open->actions[1], HandshakeAction(action::Open{0x1FF}));
    // The credit was not applied, and the ping behind the Hello waits, undecoded,
    // for the pump.
    EXPECT_EQ(open->sender.credit(3), net::mux_window);
    EXPECT_EQ(open->sender.queued(0), 0u);
    EXPECT_GT(open->decoder.buffered(), 0u);
    ASSERT_EQ(script.received.size(), 1u);
    EXPECT_EQ(script.received[0], std::optional<EnvelopeBody>(Hello{.protocol_version = 1}));
    EXPECT_EQ(open->ping_bucket.capacity, 10);
    // 50 is a full control bucket, so the credit and pong received during the handshake have cost
    // the session nothing.
    EXPECT_EQ(open->control_bucket.tokens, 50);
}

TEST_F(TcpHandshake, PromptWithoutHookIsDeclinedAtOnce) {
    script.on_message = [](const auto&) { return ActionList{action::Prompt{}}; };
    // With no hook the driver answers the prompt itself with false. That selects the Declined
    // branch here, which reaches the peer as error code 7.
    script.on_prompt = [](bool yes) { return yes ? ActionList{action::Open{1}} : fail_session(ErrorCode::Declined); };
    auto outcome = start();
    peer->write(envelope_frames(Envelope{Hello{}}));
    EXPECT_EQ(error_code_in(peer->next()), 7u);
    EXPECT_EQ(ended(outcome).code, 7u);
    EXPECT_EQ(script.prompt_answers, std::vector<bool>{false});
}

TEST_F(TcpHandshake, WhileThePersonDecidesPingsAreAnsweredAndTicksRun) {
    script.on_message = [](const auto&) { return ActionList{action::Prompt{}}; };
    script.on_prompt = [](bool yes) { return yes ? ActionList{action::Open{5}} : fail_session(ErrorCode::Declined); };
    // Carries the sender from the hook, which the driver calls, to the test thread, which answers
    // later. Keeping the sender alive matters, because losing it counts as a no.
    std::promise<bv::runtime::OneShot<bool>::Sender> hook_called;
    PromptHook hook = [&] {
        auto [sender, receiver] = bv::runtime::OneShot<bool>::make(rt.executor());
        hook_called.set_value(std::move(sender));
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(receiver);
    };
    auto outcome = start({}, hook);
    peer->write(envelope_frames(Envelope{Hello{}}));
    // Blocks until the driver has reached the prompt, so the ping and the ticks below fall within
    // the wait for an answer.
    auto answer = hook_called.get_future().get();
    const int ticks_before = script.ticks.load();
    peer->write(ping_frame(Bytes{4, 4}));
    auto pong = peer->next();
    ASSERT_TRUE(std::holds_alternative<net::MuxMessage>(pong));
    EXPECT_EQ(std::get<net::MuxMessage>(pong).bytes, (Bytes{3, 4, 4}));
    std::this_thread::sleep_for(1200ms);
    EXPECT_GT(script.ticks.load(), ticks_before);
    // A zero wait just polls: the driver must still be undecided, having neither opened nor given
    // up.
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);

    answer.send(true);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto result = outcome.get();
    ASSERT_TRUE(std::holds_alternative<TcpHandover>(result));
    EXPECT_EQ(std::get<TcpHandover>(result).permissions, 5u);
    EXPECT_EQ(script.prompt_answers, std::vector<bool>{true});
}

TEST_F(TcpHandshake, ADroppedPromptSenderCountsAsNo) {
    // The prompt ends without a value when its sender is destroyed. The driver passes that to
    // on_prompt as false, so the peer sees the same code 7 as for a spoken no.
    script.on_message = [](const auto&) { return ActionList{action::Prompt{}}; };
    script.on_prompt = [](bool yes) { return yes ? ActionList{action::Open{5}} : fail_session(ErrorCode::Declined); };
    PromptHook hook = [&] {
        auto [sender, receiver] = bv::runtime::OneShot<bool>::make(rt.executor());
        return std::move(receiver);  // the sender goes away here
    };
    auto outcome = start({}, hook);
    peer->write(envelope_frames(Envelope{Hello{}}));
    EXPECT_EQ(error_code_in(peer->next()), 7u);
    EXPECT_EQ(ended(outcome).code, 7u);
}

TEST_F(TcpHandshake, PeerClosingEndsWithCodeOneAndNoCloseNotify) {
    auto outcome = start();
    // The pong to this empty ping proves that the driver is already reading before the connection
    // is cut.
    peer->write(ping_frame({}));
    ASSERT_TRUE(std::holds_alternative<net::MuxMessage>(peer->next()));
    boost::system::error_code ignored;
    // Closes just the sending direction, without a TLS close_notify. The peer can still read,
    // which lets the test see how the server closes its own end.
    peer->end().socket.shutdown(Socket::shutdown_send, ignored);
    EXPECT_EQ(ended(outcome).code, 1u);
    auto last = peer->next();
    ASSERT_TRUE(std::holds_alternative<PeerClosed>(last));
    EXPECT_FALSE(std::get<PeerClosed>(last).close_notify);
}

TEST_F(TcpHandshake, FirstEnvelopeWhileBusyIsAnsweredWithBusy) {
    script.first_check = [] { return false; };
    auto outcome = start();
    peer->write(envelope_frames(Envelope{Hello{}}));
    EXPECT_EQ(error_code_in(peer->next()), 5u);
    EXPECT_EQ(ended(outcome).code, 5u);
    // The check runs ahead of message_step, so a busy host refuses the Hello without the role
    // seeing it.
    EXPECT_TRUE(script.received.empty());
}

TEST_F(TcpHandshake, FirstMessageCheckRunsOnce) {
    int checks = 0;
    // True for the first call and false afterwards, so a second check would turn the second Hello
    // into a busy error instead of an open session.
    script.first_check = [&] { return ++checks == 1; };
    script.on_message = [&](const auto&) {
        // The current message has already been recorded: size 1 asks for more, size 2 opens.
        // Permissions of 0 still count as open.
        return script.received.size() == 2 ? ActionList{action::Open{0}} : ActionList{};
    };
    auto outcome = start();
    auto two = envelope_frames(Envelope{Hello{}});
    auto again = envelope_frames(Envelope{Hello{}});
    two.insert(two.end(), again.begin(), again.end());
    peer->write(two);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<TcpHandover>(outcome.get()));
    EXPECT_EQ(checks, 1);
}

TEST_F(TcpHandshake, FailAfterSendWritesTheMessageThenCloses) {
    // The list is worked through in order: Waiting is kept for the caller, the error message is
    // written, and Fail ends the handshake. The End behind Fail is dropped, so the next thing the
    // peer sees is the close.
    auto outcome = start({action::Waiting{}, action::Send{ErrorMessage{3}}, action::Fail{3}, action::Send{End{}}});
    EXPECT_EQ(error_code_in(peer->next()), 3u);
    auto end = ended(outcome);
    EXPECT_EQ(end.code, 3u);
    EXPECT_EQ(end.actions, ActionList{action::Waiting{}});
    auto last = peer->next();
    ASSERT_TRUE(std::holds_alternative<PeerClosed>(last));
    EXPECT_TRUE(std::get<PeerClosed>(last).close_notify);
}

TEST_F(TcpHandshake, SendAtWaitsForItsInstant) {
    // Fixed before start, so the time spent on TLS counts towards the 300 ms. The message may come
    // later than this instant but not earlier.
    const auto at = std::chrono::steady_clock::now() + 300ms;
    auto outcome = start({action::SendAt{End{9}, at}, action::Open{0}});
    auto event = peer->next();
    EXPECT_GE(std::chrono::steady_clock::now(), at);
    ASSERT_TRUE(envelope_in(event));
    EXPECT_EQ(envelope_in(event)->body, std::optional<EnvelopeBody>(End{9}));
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
}

TEST_F(TcpHandshake, AnEnvelopeOfExactly64KiBTravelsAsFourFullFrames) {
    // This test calls the envelope sender without the handshake driver, so it completes TLS itself
    // and keeps both ends of the pair.
    auto leftovers = complete_tls(rt, pair);
    auto sender = net::new_mux_sender(net::max_payload);
    auto big = envelope_of_size(65536);
    auto sent = rt.block_on(send_envelope_tcp(sender, pair.server.socket, pair.server.tls, big));
    ASSERT_TRUE(sent);
    auto too_big = envelope_of_size(65537);
    auto refused = rt.block_on(send_envelope_tcp(sender, pair.server.socket, pair.server.tls, too_big));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<SessionError::TooLarge>());
    EXPECT_EQ(refused.error().display(), "control message over 64 KiB");
    // The size is checked before anything is queued, so a refused envelope leaves no partial
    // message behind.
    EXPECT_EQ(sender.queued(0), 0u);

    // Read the frames themselves at the other end.
    Bytes plaintext = leftovers.client;
    Bytes buffer(tcp_read_size);
    // Reads need not line up with frames, so bytes are gathered until all have come: 65536 of
    // payload plus 16 for four frame headers of 4 bytes each.
    while (plaintext.size() < 65536 + 16) {
        std::size_t n = pair.client.socket.read_some(boost::asio::buffer(buffer));
        ASSERT_TRUE(tls_receive(pair.client.tls, bv::base::ByteView(buffer.data(), n), plaintext));
    }
    ASSERT_EQ(plaintext.size(), 65536u + 16u);
    net::MuxDecoder decoder(plaintext);
    for (int i = 0; i < 4; ++i) {
        auto frame = net::decode_mux_frame(decoder);
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ((*frame)->channel, 0);
        EXPECT_EQ((*frame)->payload.size(), 16384u);
        // 65536 / 16384 is exactly 4, so the fourth frame is both full and last, and no empty
        // frame follows it.
        EXPECT_EQ((*frame)->last, i == 3);
    }
}

TEST_F(TcpHandshake, DataArrivingWithTheLastHandshakeMessageIsLeftOverForTheDriver) {
    // The client finishes and sends a ping before the server reads its Finished.
    Bytes buffer(tcp_read_size);
    Bytes none;
    // The TLS exchange is stepped by hand to control what the server has read. Receiving nothing
    // makes the client produce its first message, which the flush below sends.
    ASSERT_TRUE(tls_receive(pair.client.tls, {}, none));
    ASSERT_TRUE(rt.block_on(flush_tls(pair.client.socket, pair.client.tls)));
    std::size_t n = pair.server.socket.read_some(boost::asio::buffer(buffer));
    ASSERT_TRUE(tls_receive(pair.server.tls, bv::base::ByteView(buffer.data(), n), none));
    ASSERT_TRUE(rt.block_on(flush_tls(pair.server.socket, pair.server.tls)));
    auto client_done = rt.block_on(drive_tls_handshake(pair.client.socket, pair.client.tls));
    ASSERT_TRUE(client_done);
    ASSERT_TRUE(rt.block_on(write_tls_timed(pair.client.socket, pair.client.tls, ping_frame(Bytes{6}))));
    // Gives the client's Finished and the ping time to reach the server's socket, so that the
    // server can read both together.
    std::this_thread::sleep_for(100ms);
    auto leftover = rt.block_on(drive_tls_handshake(pair.server.socket, pair.server.tls));
    ASSERT_TRUE(leftover);
    EXPECT_EQ(*leftover, ping_frame(Bytes{6}));

    peer.emplace(rt, std::move(pair.client));
    // start would run the TLS handshake again, so the driver is spawned directly with the leftover
    // ping. The pong below shows that the driver handles those bytes before it needs anything new
    // from the socket.
    auto outcome = asio::co_spawn(rt.make_strand(),
                                  handshake_tcp(std::move(pair.server.socket), pair.server.tls, *leftover,
                                                script.role(), {}),
                                  asio::use_future);
    auto pong = peer->next();
    ASSERT_TRUE(std::holds_alternative<net::MuxMessage>(pong));
    EXPECT_EQ(std::get<net::MuxMessage>(pong).bytes, (Bytes{3, 6}));
    peer->drop_connection();
    EXPECT_EQ(ended(outcome).code, 1u);
}

TEST_F(TcpHandshake, ExporterGivesNothingBeforeTheHandshakeAndTheSameValueAtBothEndsAfter) {
    ChannelBinding context{};
    context[0] = 1;
    EXPECT_FALSE(export_binding_tcp(pair.server.tls, context));
    EXPECT_FALSE(tcp_peer_certificate(pair.server.tls));
    complete_tls(rt, pair);
    // The boxed form is the callable that an agent handshake is given; it must yield the same
    // value as the direct export at the other end.
    auto server_value = box_tls_connection(pair.server.tls)(context);
    auto client_value = export_binding_tcp(pair.client.tls, context);
    ASSERT_TRUE(server_value && client_value);
    EXPECT_EQ(*server_value, *client_value);
    // The second argument is the lowest version accepted: the connection negotiated 1, so a
    // minimum of 1 passes and a minimum of 2 is refused as too old.
    auto version = tcp_alpn_version(pair.client.tls, 1);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, 1);
    auto too_old = tcp_alpn_version(pair.client.tls, 2);
    ASSERT_FALSE(too_old);
    EXPECT_EQ(too_old.error().kind, bv::crypto::AlpnFailure::Kind::TooOld);
    EXPECT_TRUE(tcp_peer_certificate(pair.server.tls));
}

TEST_F(TcpHandshake, PeerThatClosesDuringTlsIsClosed) {
    boost::system::error_code ignored;
    // Closed before any TLS bytes were sent; the server must report this as Closed rather than
    // wait for its timeout.
    pair.client.socket.close(ignored);
    auto result = rt.block_on(drive_tls_handshake(pair.server.socket, pair.server.tls));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<SessionError::Closed>());
}

TEST_F(TcpHandshake, SilentPeerTimesOutTheTlsHandshakeAfter30Seconds) {
    const auto began = std::chrono::steady_clock::now();
    // The client stays connected but sends nothing. The limit is measured in real time, so this
    // test takes at least 30 seconds.
    auto result = rt.block_on(drive_tls_handshake(pair.server.socket, pair.server.tls));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<SessionError::Timeout>());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace

namespace {

// Holds every caller until opened, and counts those waiting.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Counts arrivals and is not lowered when a caller leaves. Once the gate is open, later
    // callers pass straight through.
    int waiting = 0;
    bool open = false;

    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        // The test thread and the held callers wait on the same condition variable for different
        // things, so notify_all is needed to reach the right one.
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool wait_for_waiting(int count) {
        std::unique_lock lock(mutex);
        // Gives up after 30 seconds and returns false, so a step that never reaches the gate fails
        // the test instead of hanging it.
        return changed.wait_for(lock, 30s, [&] { return waiting >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Two agent handshakes whose Hello step is held inside (its wall clock is
// the gate) would, run on the workers, hold both of a two-worker runtime.
TEST(HandshakeStep, TwoHeldAgentStepsLeaveTheWorkersToOtherTasks) {
    bv::runtime::Runtime rt;
    const auto folder = std::filesystem::temp_directory_path() / ("bv-held-step-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto lockout = bv::crypto::new_lockout(folder / "lockout.txt", bv::crypto::host_lockout_policy);
    auto records = std::make_shared<const bv::crypto::PasswordRecords>();
    Gate gate;

    std::vector<std::future<TcpOutcome>> outcomes;
    std::vector<RawPeer> peers;
    for (int i = 0; i < 2; ++i) {
        auto pair = connect_loopback(rt);
        auto leftovers = complete_tls(rt, pair);
        ControllerPeer controller;
        controller.identity_key[0] = std::uint8_t(i + 1);
        controller.known = true;
        // The role's three functions share ownership of the machine, which keeps it alive for as
        // long as the driver holds the role.
        auto machine = std::make_shared<AgentHandshake>(new_agent_handshake(
            {}, records, lockout, controller, Bytes{1}, 1, box_tls_connection(pair.server.tls),
            std::chrono::steady_clock::now(), [&] {
                // The step asks for the time while handling the Hello, so it blocks here, inside
                // message_step.
                gate.pass();
                return unix_now();
            }));
        HandshakeRole role;
        role.message_step = [machine](const std::optional<EnvelopeBody>& body, Instant now) {
            return step_agent_handshake(*machine, body, now);
        };
        role.timeout_step = [machine](Instant now) { return agent_handshake_timeout(*machine, now); };
        role.prompt_answer = [machine](bool yes) { return answer_agent_prompt(*machine, yes); };
        outcomes.push_back(asio::co_spawn(rt.make_strand(),
                                          handshake_tcp(std::move(pair.server.socket), pair.server.tls,
                                                        std::move(leftovers.server), std::move(role), {}),
                                          asio::use_future));
        peers.emplace_back(rt, std::move(pair.client), std::move(leftovers.client));
    }

    std::atomic<int> ticks{0};
    auto ticker = asio::co_spawn(
        rt.make_strand(),
        [&]() -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // The bound doubles as the stop signal: the test stores 1000000 at the end to finish
            // the loop.
            while (ticks < 1000000) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
                ++ticks;
            }
        },
        asio::use_future);

    Hello hello;
    hello.protocol_version = 1;
    hello.session_id = Bytes(16, 7);
    hello.auth_methods = {static_cast<std::uint32_t>(AuthMethod::Password)};
    for (auto& peer : peers) peer.write(envelope_frames(Envelope{hello}));
    ASSERT_TRUE(gate.wait_for_waiting(2));

    // Both steps are held: the ticker must still move.
    const int before = ticks;
    bool progressed = false;
    // Five ticks are enough, and a slow machine gets up to 3000 waits of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !progressed; ++i) {
        std::this_thread::sleep_for(10ms);
        progressed = ticks >= before + 5;
    }
    gate.release();
    EXPECT_TRUE(progressed);

    // Released, each answers its Hello.
    for (auto& peer : peers) {
        auto answer = envelope_in(peer.next());
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->body);
        EXPECT_TRUE(std::holds_alternative<HelloAck>(*answer->body));
        peer.drop_connection();
    }
    for (auto& outcome : outcomes) {
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
        auto result = outcome.get();
        ASSERT_TRUE(std::holds_alternative<TcpEnded>(result));
        EXPECT_EQ(std::get<TcpEnded>(result).code, 1u);
    }
    // The ticker refers to the local counter, so it must have finished before this function
    // returns. An increment that lands after this store still leaves the loop condition false.
    ticks = 1000000;
    ticker.wait();
    std::filesystem::remove_all(folder);
}

}  // namespace
