// Both ends of a TCP session in separate processes: this test is the host's
// agent, the peer program the controller. Real TLS with device
// certificates, a real password login under the lockout, the person's
// prompt answered yes here.

#include "support/sha256_stream.hpp"
#include "support/peer_process.hpp"

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/lockout.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/agent_handshake.hpp>
#include <bv/session/session_pump.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace bv;
using namespace bv::session;
using bv::session::testing::PeerProcess;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The peer is a program of its own in the build tree, so it must be built before these tests run.
const std::string peer_program = BV_BINARY_DIR "/packages/core/session/bv_session_tcp_peer";
constexpr const char* password = "correct horse battery";

// Unwraps a result the test cannot go on without. On an error there is no T to return, so it
// records the message and aborts the whole test program.
template <typename T>
T must(crypto::Result<T> result) {
    if (!result) {
        ADD_FAILURE() << result.error().display();
        std::abort();
    }
    return std::move(*result);
}

using Sha256 = session::testing::Sha256Stream;

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("bv-tcp-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        // The records are tied to the agent's public key, so they have to come from the same
        // identity that the TLS setup and handshake use below.
        records = crypto::new_password_records(agent.identity.public_key());
        ASSERT_TRUE(crypto::opaque_register(records, 1, base::as_bytes(password)));
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Accepts the peer, runs TLS and the agent handshake; the handover when
    // the session opened.
    std::optional<TcpHandover> open_session(const std::vector<std::string>& peer_args, bool expect_open = true) {
        // Port 0 lets the system pick a free port, which the peer gets as its first argument. The
        // acceptor is listening before the peer starts, so the peer cannot connect too early.
        asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::address_v4::loopback(), 0});
        std::vector<std::string> args{std::to_string(acceptor.local_endpoint().port())};
        args.insert(args.end(), peer_args.begin(), peer_args.end());
        peer.emplace(peer_program, args);

        Socket socket(rt.executor());
        acceptor.accept(socket);
        socket.set_option(asio::ip::tcp::no_delay(true));
        auto tls = must(crypto::build_server_tls(must(crypto::server_tls_config(agent, crypto::new_device_cert_verifier()))));
        auto leftover = rt.block_on(drive_tls_handshake(socket, tls));
        EXPECT_TRUE(leftover);
        if (!leftover) return std::nullopt;

        ControllerPeer controller;
        // A missing certificate becomes empty bytes, which then have to get past
        // verify_device_cert; an error there aborts through must.
        controller.certificate = tcp_peer_certificate(tls).value_or(Bytes{});
        // The controller's identity is taken from its verified certificate, not from anything it
        // says in the handshake.
        controller.identity_key = must(crypto::verify_device_cert(controller.certificate, unix_now()));
        AgentConfig config;
        config.agent_name = "test host";
        config.capabilities = {std::string(capability::input), std::string(capability::video_h264)};
        config.allowed_permissions = permission_mask;
        auto lockout = crypto::new_lockout(folder / "lockout.txt", crypto::host_lockout_policy);
        auto machine = std::make_shared<AgentHandshake>(new_agent_handshake(
            config, std::make_shared<const crypto::PasswordRecords>(records), lockout, controller,
            agent.certificate, 1, box_tls_connection(tls), std::chrono::steady_clock::now()));

        HandshakeRole role;
        // All three steps pass their actions through check_agent_actions with the fixture's slot,
        // flag and summary, so they work on the same state whichever step leads to the open.
        role.message_step = [this, machine](const std::optional<EnvelopeBody>& body, Instant now) {
            return check_agent_actions(*machine, step_agent_handshake(*machine, body, now), slot, flag, summary);
        };
        role.timeout_step = [this, machine](Instant now) {
            return check_agent_actions(*machine, agent_handshake_timeout(*machine, now), slot, flag, summary);
        };
        role.prompt_answer = [this, machine](bool yes) {
            return check_agent_actions(*machine, answer_agent_prompt(*machine, yes), slot, flag, summary);
        };
        // The flag is shared with the slot. While the slot is taken this returns false, which the
        // driver treats as busy.
        role.first_message_check = [this] { return !slot_taken(flag); };
        PromptHook hook = [this] {
            ++prompts;
            auto [sender, receiver] = runtime::OneShot<bool>::make(rt.executor());
            // The answer is sent before the receiver is handed back; the one-shot holds it until
            // the driver waits for it.
            sender.send(true);
            return std::move(receiver);
        };
        auto outcome = rt.block_on(handshake_tcp(std::move(socket), tls, std::move(*leftover), std::move(role), {}, hook));
        auto* open = std::get_if<TcpHandover>(&outcome);
        if (expect_open) {
            // The streamed text is evaluated only when the check fails. That matters because
            // std::get would throw on an outcome that did open.
            EXPECT_NE(open, nullptr) << "ended with " << std::get<TcpEnded>(outcome).code;
        }
        if (!open) return std::nullopt;
        return std::move(*open);
    }

    runtime::Runtime rt;
    crypto::TlsIdentity agent = must(crypto::load_tls_identity(must(crypto::generate_identity()), unix_now()));
    crypto::PasswordRecords records;
    std::filesystem::path folder;
    // Must be declared before the slot, whose initialiser uses it.
    SlotFlag flag = new_slot_flag();
    SessionSlot slot = new_session_slot(flag);
    SharedPeerSummary summary;
    std::atomic<int> prompts{0};
    std::optional<PeerProcess> peer;
};

constexpr std::uint32_t input_batches = 10000;
constexpr std::uint64_t video_total = 200'000'000;
// Does not divide the total evenly: 3254 full messages make 199,968,062 bytes, and a last one of
// 31,938 bytes completes the 200,000,000.
constexpr std::size_t video_message = 61453;

// Hashes the batches in the order received and stops early if the channel ends. The byte count and
// hash are later compared with the peer's own, so a lost or reordered batch shows up there.
awaitable<std::pair<std::uint64_t, std::string>> read_inputs(PumpListener& input) {
    Sha256 hash;
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < input_batches; ++i) {
        auto batch = co_await input.receive();
        if (!batch) break;
        hash.add(*batch);
        bytes += batch->size();
    }
    co_return std::pair{bytes, hash.hex()};
}

// Sends the video at the pace the pump can drain it and returns the hash of what was sent, for
// comparison with what the peer received.
awaitable<std::string> send_video(SessionPump& pump) {
    Sha256 hash;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t sent = 0;
    std::uint32_t counter = 0;
    while (sent < video_total) {
        for (;;) {
            std::size_t queued;
            {
                // The lock covers just the queue reading and is released before the wait below.
                // Holding it across a co_await would block other users of the sender while this
                // coroutine is suspended.
                std::lock_guard lock(pump.shared()->sender_mutex);
                queued = pump.shared()->sender.queued(net::mux_channel_video);
            }
            // Keeps the backlog small; without this limit the loop could pile up most of the 200
            // MB in memory.
            if (queued < 8) break;
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        Bytes chunk(std::min<std::uint64_t>(video_message, video_total - sent));
        // The product wraps at 32 bits and the shift keeps its top byte, so counters 0, 1, 2 give
        // 0, 158, 60. The counter runs on across messages, so they do not all start with the same
        // bytes.
        for (auto& b : chunk) b = std::uint8_t(counter++ * 2654435761u >> 24);
        // Hash and size are taken first because the chunk is moved away when it is sent.
        hash.add(chunk);
        sent += chunk.size();
        if (!send_on_channel(pump, net::mux_channel_video, std::move(chunk))) break;
    }
    co_return hash.hex();
}

TEST_F(TwoProcesses, PasswordLoginOpensTheSessionAndBothDirectionsCarryEveryByte) {
    auto handover = open_session({password, "transfer", std::to_string(input_batches), std::to_string(video_total)});
    ASSERT_TRUE(handover);
    // Both ends must agree on the permissions: the agent's handover says 1, and the peer reports
    // the same in its "open 1" line.
    EXPECT_EQ(handover->permissions, 1u);
    EXPECT_EQ(prompts.load(), 1);
    EXPECT_EQ(peer->line(), "open 1");

    auto pump = start_tcp_pump(std::move(*handover));
    auto input = pump.take_listener(net::mux_channel_input);
    // Each direction gets its own strand, so input and video run at the same time over the one
    // connection.
    auto inputs = asio::co_spawn(rt.make_strand(), read_inputs(*input), asio::use_future);
    auto video = asio::co_spawn(rt.make_strand(), send_video(pump), asio::use_future);

    std::string peer_input, peer_video;
    // The two directions finish in no fixed order, so the two lines are told apart by their first
    // word.
    for (int i = 0; i < 2; ++i) {
        auto line = peer->line();
        if (line.starts_with("input ")) peer_input = line;
        else if (line.starts_with("video ")) peer_video = line;
        else ADD_FAILURE() << "peer said: " << line;
    }
    auto [input_bytes, input_hash] = inputs.get();
    const auto video_hash = video.get();
    EXPECT_EQ(peer_input, "input " + std::to_string(input_bytes) + " " + input_hash);
    EXPECT_EQ(peer_video, "video " + std::to_string(video_total) + " " + video_hash);

    // The End message goes out before the pump is closed, so the peer can report an ended session
    // and exit with 0.
    ASSERT_TRUE(send_control(pump, Envelope{End{0}}));
    rt.block_on(close_pump(pump));
    EXPECT_EQ(peer->line(), "ended 1 0");
    EXPECT_EQ(peer->wait(), 0);
}

TEST_F(TwoProcesses, WrongPasswordNeverOpens) {
    auto handover = open_session({"not the password", "transfer", "1", "1"}, false);
    EXPECT_FALSE(handover);
    // The login fails before the prompt is reached, so the person is not asked about a controller
    // with a wrong password.
    EXPECT_EQ(prompts.load(), 0);
    auto line = peer->line();
    EXPECT_TRUE(line.starts_with("failed handshake ended with code")) << line;
    EXPECT_EQ(peer->wait(), 1);
}

// Reuses the login fixture: each parameter names a fault the peer commits once the session is
// open.
class BadPeer : public TwoProcesses, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadPeer, EndsTheSessionWithCodeOneWithoutHanging) {
    auto handover = open_session({password, GetParam()});
    ASSERT_TRUE(handover);
    EXPECT_EQ(peer->line(), "open 1");
    auto pump = start_tcp_pump(std::move(*handover));
    // Take whatever control messages come until the session ends.
    for (;;) {
        // There are two layers to check: an empty outer result means 20 seconds passed without a
        // message, an empty inner one means the session has ended.
        auto entry = rt.block_on(runtime::with_timeout(20s, recv_pump_message(pump)));
        ASSERT_TRUE(entry) << "the session did not end";
        if (!*entry) break;
    }
    EXPECT_TRUE(is_ended(*pump.shared()));
    EXPECT_EQ(end_code(*pump.shared()), 1u);
    rt.block_on(close_pump(pump));
    EXPECT_EQ(peer->line(), "closed");
    EXPECT_EQ(peer->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, BadPeer,
                         ::testing::Values("ping-flood", "control-flood", "bad-flags", "over-long", "unknown-channel"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest does not accept dashes in parameter names, so
                             // "ping-flood" becomes "pingflood".
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
