#include <bv/lan/agent_session.hpp>

#include "support/agent_host.hpp"
#include "support/controller_agent.hpp"

#include <bv/lan/agent.hpp>
#include <bv/lan/controller_start.hpp>
#include <bv/session/quic_control.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace bv::lan {
namespace {

using namespace agent_testing;
namespace ip = boost::asio::ip;

// ---------------------------------------------------------------------------
// check_peer

TEST(CheckPeer, ACertificateIsVerifiedAndItsKeyLookedUp) {
    const auto unknown = testing::new_tls_identity();
    const auto known = testing::new_tls_identity();
    const auto refused = testing::new_tls_identity();
    auto trust = std::make_shared<session::MemoryTrustStore>();
    trust->remember(known.identity.public_key());
    trust->refuse(refused.identity.public_key());
    AgentSetup setup;
    setup.trust_store = trust;

    const struct {
        const char* name;
        std::optional<Bytes> certificate;
        bool refuse_all;
        bool valid, is_known, is_refused;
    } cases[] = {
        {"no certificate", std::nullopt, false, false, false, false},
        {"not a certificate", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, false, false, false, false},
        {"unknown", unknown.certificate, false, true, false, false},
        {"known", known.certificate, false, true, true, false},
        {"refused", refused.certificate, false, true, false, true},
        {"known while all are refused", known.certificate, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = check_peer(setup, c.certificate, c.refuse_all);
        ASSERT_EQ(peer.has_value(), c.valid);
        if (!peer) continue;
        EXPECT_EQ(peer->certificate, *c.certificate);
        EXPECT_EQ(peer->identity_key, *crypto::verify_device_cert(*c.certificate, session::unix_now()));
        EXPECT_EQ(peer->known, c.is_known);
        EXPECT_EQ(peer->refused, c.is_refused);
    }
}

// ---------------------------------------------------------------------------
// Asking the person

TEST(AskPerson, ThePersonSeesCleanedTextsTheAddressKeyAndPermissions) {
    std::vector<PromptRequest> asked;
    PromptContext context;
    context.address = SocketAddress(ip::make_address("192.0.2.9"), 4000);
    context.summary = std::make_shared<session::SharedPeerSummary>();
    context.summary->publish(session::PeerSummary{"Mallory\u202Etxt.exe\x07", {}, "ac\u200Bcount", 0x15});
    context.key.fill(7);
    context.known = true;
    context.prompt = [&](const PromptRequest& request) {
        asked.push_back(request);
        return runtime::OneShot<bool>::make(rt().executor()).second;
    };
    (void)prompt_call(context)();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].name, "Mallory?txt.exe?");
    EXPECT_EQ(asked[0].account, "ac?count");
    EXPECT_EQ(asked[0].address, context.address);
    EXPECT_EQ(asked[0].key, context.key);
    EXPECT_EQ(asked[0].permissions, 0x15u);
    EXPECT_TRUE(asked[0].known);

    // Before the summary is published: an empty name, no account.
    context.summary = std::make_shared<session::SharedPeerSummary>();
    (void)ask_person(context);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].name, "");
    EXPECT_FALSE(asked[1].account);
    EXPECT_EQ(asked[1].permissions, 0u);
}

TEST(AskPerson, WithoutThePromptOfTheHostThereIsNoHook) {
    EXPECT_FALSE(prompt_call(PromptContext{}));
}

// ---------------------------------------------------------------------------
// Admission over both transports

class Admission : public ::testing::TestWithParam<Transport> {
protected:
    // A controller's handshake with the host, over the transport of the test.
    struct Controller {
        crypto::TlsIdentity identity = testing::new_tls_identity();
        std::optional<QuicClient> quic;
        std::optional<session::QuicOutcome> quic_outcome;
        std::optional<session::TcpOutcome> tcp_outcome;

        std::optional<std::uint32_t> failed() const {
            if (quic_outcome)
                if (auto* e = std::get_if<session::QuicEnded>(&*quic_outcome)) return e->code;
            if (tcp_outcome)
                if (auto* e = std::get_if<session::TcpEnded>(&*tcp_outcome)) return e->code;
            return std::nullopt;
        }
        crypto::PublicKey key() const { return identity.identity.public_key(); }
    };

    std::unique_ptr<Controller> run_controller(Host& host, ControllerOptions options = {},
                                               std::unique_ptr<Controller> c = std::make_unique<Controller>()) {
        if (GetParam() == Transport::Quic) {
            c->quic.emplace(ClientTls{}, &c->identity);
            auto connection = c->quic->connect(host.v4());
            EXPECT_TRUE(connection);
            if (!connection) return c;
            c->quic_outcome = controller_quic(std::move(*connection), c->identity, folder.path(), options);
        } else {
            auto client = tls_connect(host.v4(), c->identity);
            EXPECT_TRUE(client);
            if (!client) return c;
            c->tcp_outcome = controller_tcp(std::move(*client), c->identity, folder.path(), options);
        }
        return c;
    }

    // Arrived, then the final event of the same controller.
    void older_version_is_closed_with_code_two(const ClientTls& old);

    AgentEvent arrival_and_end(Host& host) {
        auto arrived = host.next_event();
        EXPECT_TRUE(arrived && arrived->get<AgentEvent::Arrived>());
        auto last = host.next_event();
        EXPECT_TRUE(last);
        return last ? std::move(*last) : AgentEvent{};
    }

    testing::TempFolder folder{"bv-agent-controller"};
};

TEST_P(Admission, AnAdmittedSessionCarriesThePeerTheSlotTheKeyAndThePermissions) {
    Host host;
    ControllerOptions options;
    options.name = "evil\u202Ename";
    auto controller = run_controller(host, options);
    EXPECT_FALSE(controller->failed());

    auto event = arrival_and_end(host);
    auto* admitted = std::get_if<AgentEvent::Admitted>(&event.value);
    ASSERT_TRUE(admitted && admitted->session);
    const auto& s = *admitted->session;
    EXPECT_EQ(s.peer.name, "evil\u202Ename");  // the person saw the cleaned form
    EXPECT_EQ(s.peer.capabilities, std::vector<std::string>{std::string(session::capability::input)});
    EXPECT_EQ(s.permissions, 255u);
    EXPECT_EQ(s.peer.permissions, 255u);
    EXPECT_EQ(s.key, controller->key());
    EXPECT_EQ(s.address.address(), ip::address(ip::address_v4::loopback()));
    EXPECT_EQ(GetParam() == Transport::Quic, admitted->session->session.quic() != nullptr);
    EXPECT_TRUE(session::holds_session_slot(s.slot));
    EXPECT_TRUE(session::slot_taken(host.slot_flag()));
    EXPECT_TRUE(host.trust().is_known(controller->key()));

    const auto prompts = host.prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].name, "evil?name");
    EXPECT_EQ(prompts[0].address, s.address);
    EXPECT_EQ(prompts[0].key, controller->key());
    EXPECT_FALSE(prompts[0].known);
    EXPECT_TRUE(eventually([&] { return host.permits().in_use() == 0; }));

    // The host service letting go of the session frees the host.
    admitted->session.reset();
    EXPECT_FALSE(session::slot_taken(host.slot_flag()));
}

// The threads of the runtime's workers: a task on each, every one waiting
// until all have begun.
std::set<std::thread::id> runtime_workers() {
    constexpr int count = runtime::Runtime::worker_threads;
    std::latch all(count);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::vector<std::promise<void>> done(count);
    for (auto& promise : done)
        boost::asio::post(rt().executor(), [&] {
            {
                std::lock_guard lock(mutex);
                ids.insert(std::this_thread::get_id());
            }
            all.arrive_and_wait();
            promise.set_value();
        });
    for (auto& promise : done) promise.get_future().wait();
    return ids;
}

// The trusted list is written with two fsyncs: never on a worker.
TEST_P(Admission, AnAdmittedControllerIsRememberedOffTheRuntimesWorkers) {
    Host host;
    auto controller = run_controller(host);
    EXPECT_FALSE(controller->failed());
    auto event = arrival_and_end(host);
    ASSERT_TRUE(event.get<AgentEvent::Admitted>());
    const auto threads = host.watched_trust().remembering_threads();
    ASSERT_EQ(threads.size(), 1u);
    const auto workers = runtime_workers();
    ASSERT_EQ(workers.size(), std::size_t(runtime::Runtime::worker_threads));
    EXPECT_FALSE(workers.contains(threads[0]));
}

TEST_P(Admission, FailedHandshakesAreReportedWithTheirCode) {
    const struct {
        const char* name;
        bool answer;
        const char* password;
        std::uint32_t code;
    } cases[] = {
        {"the person says no", false, agent_password.data(), 7},
        {"wrong password", true, "wrong horse", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostOptions host_options;
        host_options.answer = c.answer;
        Host host(host_options);
        ControllerOptions options;
        options.password = c.password;
        auto controller = run_controller(host, options);
        EXPECT_EQ(controller->failed(), c.code);
        auto event = arrival_and_end(host);
        const auto* ended = event.get<AgentEvent::Ended>();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->code, c.code);
        EXPECT_EQ(ended->transport, GetParam());
        EXPECT_FALSE(session::slot_taken(host.slot_flag()));
        EXPECT_TRUE(eventually([&] { return host.permits().in_use() == 0; }));
    }
}

TEST_P(Admission, WhileAllAreRefusedAKnownControllerIsRefused) {
    Host host;
    auto known = std::make_unique<Controller>();
    host.trust().remember(known->key());
    host.shared().update([](AgentLive& live) { live.refuse_all = true; });
    auto controller = run_controller(host, {}, std::move(known));
    EXPECT_EQ(controller->failed(), 3u);
    auto event = arrival_and_end(host);
    ASSERT_TRUE(event.get<AgentEvent::Ended>());
    EXPECT_EQ(event.get<AgentEvent::Ended>()->code, 3u);
    EXPECT_TRUE(host.prompts().empty());
}

TEST_P(Admission, ASecondControllerWhileASessionRunsIsBusy) {
    Host host;
    auto first = run_controller(host);
    auto admitted = arrival_and_end(host);
    ASSERT_TRUE(std::get_if<AgentEvent::Admitted>(&admitted.value));

    auto second = run_controller(host);
    EXPECT_EQ(second->failed(), 5u);
    auto event = arrival_and_end(host);
    ASSERT_TRUE(event.get<AgentEvent::Ended>());
    EXPECT_EQ(event.get<AgentEvent::Ended>()->code, 5u);
    EXPECT_TRUE(session::slot_taken(host.slot_flag()));
}

// An older version, or an ALPN the agent does not speak at all (the TLS
// handshake then completes without one): both are reported after their
// arrival with code 2.
TEST_P(Admission, AnOlderProtocolVersionIsClosedWithCodeTwo) {
    for (const auto* alpn : {"belvantor/0", "h3"}) {
        SCOPED_TRACE(alpn);
        older_version_is_closed_with_code_two(ClientTls{true, {alpn}});
    }
}

void Admission::older_version_is_closed_with_code_two(const ClientTls& old) {
    Host host;
    if (GetParam() == Transport::Quic) {
        QuicClient client(old);
        auto connection = client.connect(host.v4());
        const auto reason = end_of(connection);
        EXPECT_EQ(reason.kind, session::quic::CloseReason::Kind::Application);
        EXPECT_TRUE(reason.by_peer);
        EXPECT_EQ(reason.code, 2u);
    } else {
        auto client = tls_connect(host.v4(), testing::new_tls_identity(), old);
        ASSERT_TRUE(client);
        EXPECT_TRUE(tcp_closed_by_peer(client->socket));
    }
    auto event = arrival_and_end(host);
    ASSERT_TRUE(event.get<AgentEvent::Ended>());
    EXPECT_EQ(*event.get<AgentEvent::Ended>(),
              (AgentEvent::Ended{event.get<AgentEvent::Ended>()->address, 2, GetParam()}));
    EXPECT_TRUE(eventually([&] { return host.permits().in_use() == 0; }));
}

// A failed transport handshake is seen over both transports: the arrival,
// then its end with code 1.
TEST_P(Admission, AControllerWithoutACertificateNeverReachesTheHandshake) {
    Host host;
    const ClientTls bare{false, {}};
    // TLS 1.3 lets the client finish before the agent has checked it, so
    // the client may believe it is connected until the agent's refusal.
    if (GetParam() == Transport::Quic) {
        QuicClient client(bare);
        auto connection = client.connect(host.v4());
        EXPECT_EQ(end_of(connection).kind, session::quic::CloseReason::Kind::Transport);
    } else {
        auto client = tls_connect(host.v4(), testing::new_tls_identity(), bare);
        if (client) {
            EXPECT_TRUE(tcp_closed_by_peer(client->socket));
        }
    }
    auto event = arrival_and_end(host);
    ASSERT_TRUE(event.get<AgentEvent::Ended>());
    EXPECT_EQ(event.get<AgentEvent::Ended>()->code, 1u);
    EXPECT_EQ(event.get<AgentEvent::Ended>()->transport, GetParam());
    EXPECT_TRUE(eventually([&] { return host.permits().in_use() == 0; }));
    EXPECT_TRUE(host.prompts().empty());
}

// The controller's session start, its result held apart. (GCC 12 pairs the
// aligned allocation of a frame awaiting a DirectResult with the frame's
// class operator delete and warns of a mismatch: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::shared_ptr<DirectResult>> start_session(const DirectRequest& request,
                                                                    std::optional<quic::Connection> connection,
                                                                    std::optional<TlsClient> tls) {
    auto starting = connection ? connect_quic(request, std::move(*connection))
                               : connect_tcp(request, std::move(tls->socket), tls->tls, std::move(tls->leftover));
    auto result = co_await std::move(starting);
    co_return std::make_shared<DirectResult>(std::move(result));
}
#pragma GCC diagnostic pop

// The controller's own session start, end to end.
TEST_P(Admission, TheControllersSessionStartMeetsTheAgent) {
    Host host;
    auto request = testing::controller_request(folder.path(), socket_address_text(host.v4()));
    std::optional<QuicClient> client;
    std::shared_ptr<DirectResult> result;
    if (GetParam() == Transport::Quic) {
        client.emplace(ClientTls{}, request.identity.get());
        auto connection = client->connect(host.v4());
        ASSERT_TRUE(connection) << connection.error().display();
        result = block(start_session(request, std::move(*connection), std::nullopt));
    } else {
        auto tls = tls_connect(host.v4(), *request.identity);
        ASSERT_TRUE(tls);
        result = block(start_session(request, std::nullopt, std::move(tls)));
    }
    ASSERT_TRUE(*result) << result->error().display();
    const auto& outcome = **result;
    ASSERT_TRUE(outcome.opened());
    EXPECT_EQ(outcome.transport, GetParam());
    EXPECT_EQ(outcome.peer.name, "test host");
    EXPECT_EQ(outcome.agent_key, host.identity().identity.public_key());

    auto event = arrival_and_end(host);
    auto* admitted = std::get_if<AgentEvent::Admitted>(&event.value);
    ASSERT_TRUE(admitted && admitted->session);
    EXPECT_EQ(admitted->session->key, request.identity->identity.public_key());
    EXPECT_EQ(admitted->session->permissions, outcome.value);
    EXPECT_EQ(admitted->session->peer.name, "test controller");
}

INSTANTIATE_TEST_SUITE_P(BothTransports, Admission, ::testing::Values(Transport::Quic, Transport::Tcp),
                         [](const auto& info) { return info.param == Transport::Quic ? "Quic" : "Tcp"; });

// ---------------------------------------------------------------------------

TEST(AgentLoop, AfterTheReceiverIsDroppedTheLoopEndsButTheAdmittedSessionRuns) {
    Host host;
    testing::TempFolder folder{"bv-agent-controller"};
    QuicClient client;
    auto connection = client.connect(host.v4());
    ASSERT_TRUE(connection);
    auto outcome = controller_quic(*connection, client.identity(), folder.path());
    auto* controller = std::get_if<session::QuicHandover>(&outcome);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(host.next_event());  // Arrived
    auto event = host.next_event();
    ASSERT_TRUE(event);
    auto* admitted = std::get_if<AgentEvent::Admitted>(&event->value);
    ASSERT_TRUE(admitted && admitted->session);

    host.drop_events();
    ASSERT_TRUE(host.loop_ended());

    auto* quic = admitted->session->session.quic();
    ASSERT_TRUE(quic);
    const session::Envelope end{session::End{0}};
    ASSERT_TRUE(block(session::send_envelope_quic(quic->control_send, end)));
    auto received = block(controller->control.receive());
    ASSERT_TRUE(received);
    const auto* message = std::get_if<session::ControlMessage>(&*received);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->envelope, end);
    EXPECT_FALSE(connection->close_reason());

    // Nobody is admitted any more.
    QuicClient late;
    EXPECT_FALSE(late.connect(host.v4(), 1s));
}

}  // namespace
}  // namespace bv::lan
