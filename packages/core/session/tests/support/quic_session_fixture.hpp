/*
 * Builds two QUIC endpoints for each test and drives them from the test thread. SetUp binds the
 * sockets and creates the endpoints, connect_pair joins them, and a test then opens a plain stream
 * with open_stream or runs both handshakes with real_handshake. Asynchronous work runs on the
 * shared runtime and comes back as futures, so a task that waits for the other end needs that
 * end's work started before the thread blocks. The caller owns the AgentSide, through which it can
 * look at the agent's state afterwards.
 */
#pragma once
// A host and a controller QUIC endpoint on loopback with the direct-session
// transport parameters, the control stream between them, and both real
// handshake machines (password records, "lockout.txt" and "pins.txt" in a
// temporary folder, the person answering yes) run over it.

#include "support/controller_peer.hpp"
#include "support/quic_test_support.hpp"

#include <bv/crypto/lockout.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/session/agent_handshake.hpp>
#include <bv/session/controller_handshake.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/stream_router.hpp>

#include <filesystem>
#include <random>

namespace bv::session::testing {

using namespace quic::testing;
using quic::BiStream;
using quic::Connection;
using base::Bytes;
using namespace std::chrono_literals;

inline constexpr std::string_view test_password = "correct horse battery";

// Both ends of one QUIC connection.
struct ConnectionPair {
    Connection controller;  // the client
    Connection host;        // the server
};

class QuicSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        auto verifier = crypto::new_device_cert_verifier();
        // Port 0, the default of loopback_v4, lets the system choose a free port; connect_pair
        // reads the chosen one back from the socket.
        host_socket = must(quic::PlainUdpSocket::bind(rt.executor(), loopback_v4()));
        controller_socket = must(quic::PlainUdpSocket::bind(rt.executor(), loopback_v4()));
        // Each endpoint is given one TLS role: a server configuration here, a client configuration
        // for the controller. Both use the same certificate verifier.
        quic::EndpointConfig host_config{must(crypto::server_tls_config(host_tls, verifier)), std::nullopt,
                                         quic_transport_config(), {}};
        quic::EndpointConfig controller_config{std::nullopt, must(crypto::client_tls_config(controller_tls, verifier)),
                                               quic_transport_config(), {}};
        host_endpoint = must(quic::Endpoint::create(host_socket, std::move(host_config)));
        controller_endpoint = must(quic::Endpoint::create(controller_socket, std::move(controller_config)));
        // The random number and the process id keep test processes that run side by side out of
        // each other's lockout and pin files.
        folder = std::filesystem::temp_directory_path() /
                 ("bv-quic-session-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }

    void TearDown() override {
        // Connections wind down in the background after shutdown, so the counts are polled until
        // both reach zero before the folder goes away. The error code overload keeps a failed
        // removal from throwing.
        for (auto* ep : {&*host_endpoint, &*controller_endpoint}) ep->shutdown(0);
        EXPECT_TRUE(eventually(
            [&] { return host_endpoint->connection_count() == 0 && controller_endpoint->connection_count() == 0; }));
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    template <typename T>
    std::future<T> start(awaitable<T> task) {
        return start_task(rt, std::move(task));
    }
    template <typename T>
    T block(awaitable<T> task) {
        // Holds the calling thread until the task ends, so it suits only tasks that need nothing
        // more from this thread.
        return start(std::move(task)).get();
    }

    ConnectionPair connect_pair() {
        auto accepted = start(host_endpoint->accept());
        auto connecting = must(controller_endpoint->connect(
            loopback_v4(host_socket->local_endpoint().port())));
        auto established = block(connecting.established());
        // The braces evaluate from left to right: a connection that failed on the controller's
        // side aborts here before the thread waits for an accept that might not come.
        return {must(std::move(established)), must(accepted.get())};
    }

    // The controller opens a stream and writes `first`; the host accepts it.
    std::pair<BiStream, BiStream> open_stream(ConnectionPair& pair, base::Bytes first) {
        auto opened = must(block(pair.controller.open_bi()));
        // Opening a QUIC stream sends nothing by itself. The host learns of it from the first
        // data, so the write has to come before accept_bi, which would otherwise keep this thread
        // waiting.
        must(block(opened.send.write_all(first)));
        auto accepted = must(block(pair.host.accept_bi()));
        return {std::move(opened), std::move(accepted)};
    }

    // ---- the real handshake machines ----

    struct AgentSide {
        // Null until agent_role fills it in.
        std::shared_ptr<AgentHandshake> machine;
        // Must stay declared before `slot`, whose initializer uses it.
        SlotFlag flag = new_slot_flag();
        SessionSlot slot = new_session_slot(flag);
        std::shared_ptr<SharedPeerSummary> summary = std::make_shared<SharedPeerSummary>();
    };

    // Registers the test password on the first call and keeps the result, so later handshakes in
    // the same test share one set of records. The records are made for the host's public key and
    // are not changed once shared.
    std::shared_ptr<const crypto::PasswordRecords> password_records() {
        if (!records) {
            auto made = crypto::new_password_records(host_tls.identity.public_key());
            must(crypto::opaque_register(made, crypto::password_slot_random, base::as_bytes(test_password)));
            records = std::make_shared<const crypto::PasswordRecords>(std::move(made));
        }
        return records;
    }

    // Needs an established connection, because the controller's certificate is read from it. With
    // no certificate, empty bytes go to verify_device_cert, and an error from there aborts the
    // test. The new machine is also stored in `side`, so the test can reach it while the role is
    // in use.
    HandshakeRole agent_role(const Connection& host, AgentSide& side) {
        ControllerPeer peer;
        peer.certificate = quic_peer_certificate(host).value_or(base::Bytes{});
        peer.identity_key = must(crypto::verify_device_cert(peer.certificate, unix_now()));
        AgentConfig config;
        config.agent_name = "test host";
        config.capabilities = {std::string(capability::input), std::string(capability::video_h264)};
        // The lowest nine bits, the same mask that controller_role requests.
        config.allowed_permissions = 0x1FF;
        side.machine = std::make_shared<AgentHandshake>(new_agent_handshake(
            std::move(config), password_records(),
            crypto::new_lockout(folder / "lockout.txt", crypto::host_lockout_policy), std::move(peer),
            host_tls.certificate, quic_alpn_version(host, 1).value_or(0), box_quic_connection(host),
            std::chrono::steady_clock::now()));
        HandshakeRole role;
        // The callbacks below capture copies of these handles, so the machine and the summary live
        // as long as the role does, even after this function has returned.
        auto m = side.machine;
        auto slot = side.slot;
        auto flag = side.flag;
        auto summary = side.summary;
        // A message, a timeout and a prompt answer all step the same machine, and each result
        // passes through check_agent_actions with the same slot, flag and summary.
        role.message_step = [=](const std::optional<EnvelopeBody>& body, Instant now) {
            return check_agent_actions(*m, step_agent_handshake(*m, body, now), slot, flag, *summary);
        };
        role.timeout_step = [=](Instant now) {
            return check_agent_actions(*m, agent_handshake_timeout(*m, now), slot, flag, *summary);
        };
        role.prompt_answer = [=](bool yes) {
            return check_agent_actions(*m, answer_agent_prompt(*m, yes), slot, flag, *summary);
        };
        // Looks at the flag when the first message arrives, not when the role is built, so a slot
        // taken in between still counts.
        role.first_message_check = [flag] { return !slot_taken(flag); };
        return role;
    }

    // A hook whose person answers at once.
    PromptHook answering(bool yes) {
        // The answer is sent before the receiver is handed over, so it is already there when the
        // handshake begins to wait. The hook uses the fixture's runtime and must not outlive the
        // fixture.
        return [this, yes] {
            auto [sender, receiver] = runtime::OneShot<bool>::make(rt.executor());
            sender.send(yes);
            return std::move(receiver);
        };
    }

    // The controller's machine and its first actions ([Send(Hello)]).
    std::pair<HandshakeRole, ActionList> controller_role(const Connection& controller) {
        ControllerStartInput input;
        input.agent_certificate = quic_peer_certificate(controller);
        input.target_address = "127.0.0.1:" + std::to_string(host_socket->local_endpoint().port());
        input.settings.controller_name = "test controller";
        input.settings.app_version = "1";
        input.settings.capabilities = {std::string(capability::input)};
        input.settings.requested_permissions = 0x1FF;
        // Sized to 16 bytes first, since random_bytes fills the buffer it is given; each handshake
        // gets a fresh id.
        input.session_id = Bytes(16, 0);
        crypto::random_bytes(input.session_id);
        input.password = base::SecretBytes(base::as_bytes(test_password));
        input.pins = std::make_shared<const crypto::PinStore>(crypto::PinStore{folder / "pins.txt"});
        input.controller_certificate = controller_tls.certificate;
        input.protocol_version = quic_alpn_version(controller, 1).value_or(0);
        input.exporter = box_quic_connection(controller);
        input.stretch_elsewhere = blocking_pool_starter();
        auto begun = begin_controller_handshake(std::move(input), std::chrono::steady_clock::now(), unix_now());
        EXPECT_TRUE(begun.has_value());
        // Without a machine there is no role to return, so the process ends once the failure is
        // recorded.
        if (!begun) std::abort();
        auto machine = std::make_shared<ControllerHandshake>(std::move(begun->machine));
        // The qualified name is needed: inside the class, this member function hides the namespace
        // function of the same name.
        return {session::testing::controller_role(std::move(machine)), std::move(begun->actions)};
    }

    struct BothOutcomes {
        QuicOutcome controller;
        QuicOutcome host;
    };

    // Runs the controller's handshake on a new control stream and the
    // agent's on the accepted one.
    BothOutcomes real_handshake(ConnectionPair& pair, PromptHook host_prompt, AgentSide& side) {
        // Each handshake waits for messages from the other, so both are started before either
        // future is read. The order of the two get calls at the end does not matter.
        auto [role, first] = controller_role(pair.controller);
        auto control = must(block(pair.controller.open_bi()));
        auto controller_done = start(handshake_quic(pair.controller, std::move(control.send), std::move(control.recv),
                                                    std::move(role), std::move(first)));
        auto host_role = agent_role(pair.host, side);
        // The lambda captures nothing on purpose. It is a temporary that is gone before the
        // coroutine finishes, while its parameters are kept in the coroutine's own frame.
        auto host_done = start([](Connection host, HandshakeRole role, PromptHook hook) -> awaitable<QuicOutcome> {
            auto accepted = co_await host.accept_bi();
            // A failed accept becomes an ordinary outcome with code 99, so the caller still gets a
            // result for both ends.
            if (!accepted) co_return QuicEnded{99, {}};
            co_return co_await handshake_quic(host, std::move(accepted->send), std::move(accepted->recv),
                                              std::move(role), {}, std::move(hook));
        }(pair.host, std::move(host_role), std::move(host_prompt)));
        auto c = controller_done.get();
        auto h = host_done.get();
        return {std::move(c), std::move(h)};
    }

    // Declared first and so destroyed last: the sockets and endpoints below go before the runtime
    // whose executor they were given.
    runtime::Runtime rt;
    crypto::TlsIdentity host_tls = make_identity();
    crypto::TlsIdentity controller_tls = make_identity();
    std::shared_ptr<quic::PlainUdpSocket> host_socket, controller_socket;
    std::optional<quic::Endpoint> host_endpoint, controller_endpoint;
    std::filesystem::path folder;
    // Null until password_records is first called.
    std::shared_ptr<const crypto::PasswordRecords> records;
};

// The frame of one Envelope (nothing for one over the limit).
inline base::Bytes frame_of(const Envelope& envelope) { return encode_control_frame(envelope).value_or(base::Bytes{}); }

// Reads one frame from a raw stream; nothing when the stream ends or fails.
inline awaitable<std::optional<Envelope>> read_frame(quic::RecvStream& stream) {
    // A frame is a four-byte big-endian length followed by that many bytes of Envelope: the header
    // 00 00 01 02 announces 258 bytes. A body that does not decode gives nothing, just like a
    // stream that ends early.
    std::array<std::uint8_t, 4> header{};
    if (!co_await stream.read_exact(header)) co_return std::nullopt;
    base::Bytes body(base::get_be<std::uint32_t>(base::ByteView(header.data(), 4)), 0);
    if (!co_await stream.read_exact(body)) co_return std::nullopt;
    auto envelope = decode_envelope(body);
    if (!envelope) co_return std::nullopt;
    co_return std::move(*envelope);
}

}  // namespace bv::session::testing
