// The controller's session start over both transports against a real agent,
// the pin check on the way, and the Hello's grant.

#include "support/controller_agent.hpp"
#include "support/controller_checks.hpp"

#include <bv/lan/controller_start.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace bv::lan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using testing::TestAgent;
namespace quic = session::quic;

using testing::expect_opened;
using testing::must;

// block_on for results that cannot be default-built.
template <typename T>
T block(runtime::Runtime& rt, awaitable<T> task) {
    auto wrapped = [](awaitable<T> inner) -> awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return std::move(*rt.block_on(wrapped(std::move(task))));
}

// connect_tcp after a plain TCP connection and the TLS handshake. (GCC 12
// at -O1 takes the coroutine frame's aligned allocation and its class
// operator delete for a mismatched pair here: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<DirectResult> tcp_start(const DirectRequest& request, SocketAddress to) {
    session::Socket socket(co_await asio::this_coro::executor);
    auto [error] = co_await socket.async_connect(asio::ip::tcp::endpoint(to.address(), to.port()),
                                                 asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(error);
    auto tls = must(
        crypto::build_client_tls(must(crypto::client_tls_config(*request.identity, crypto::new_device_cert_verifier()))));
    auto leftover = must(co_await session::drive_tls_handshake(socket, tls));
    auto starting = connect_tcp(request, std::move(socket), std::move(tls), std::move(leftover));
    co_return co_await std::move(starting);
}
#pragma GCC diagnostic pop

class ControllerStartTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& endpoint : endpoints) testing::close_endpoint(endpoint);
    }

    // A QUIC connection from a client endpoint of the request's identity.
    quic::Connection quic_to(const TestAgent& agent, const DirectRequest& request) {
        auto socket = must(quic::PlainUdpSocket::bind(rt.executor(), SocketAddress(agent.address().address(), 0)));
        quic::EndpointConfig config{std::nullopt,
                                    must(crypto::client_tls_config(*request.identity, crypto::new_device_cert_verifier())),
                                    session::quic_transport_config(), {}};
        endpoints.push_back(must(quic::Endpoint::create(socket, std::move(config))));
        auto connecting = must(endpoints.back().connect(agent.address()));
        return must(block(rt, connecting.established()));
    }

    DirectResult start_quic(const TestAgent& agent, const DirectRequest& request) {
        return rt.block_on(connect_quic(request, quic_to(agent, request)));
    }

    DirectResult start_tcp(const TestAgent& agent, const DirectRequest& request) {
        return rt.block_on(tcp_start(request, agent.address()));
    }

    DirectRequest request_for(const TestAgent& agent) { return testing::controller_request(folder.path(), agent.address_text()); }

    std::optional<crypto::PublicKey> pin_of(const DirectRequest& request) {
        return must(crypto::read_pin(*request.pins, crypto::PinKey::address(request.target_address)));
    }

    // The process's runtime, which outlives every connection's closing period.
    runtime::Runtime& rt = runtime::shared_runtime();
    testing::TempFolder folder{"bv-controller-start"};
    std::vector<quic::Endpoint> endpoints;
};

TEST_F(ControllerStartTest, OpensOverQuicAndPinsTheAgent) {
    TestAgent agent(rt);
    auto request = request_for(agent);
    auto result = start_quic(agent, request);
    expect_opened(result, agent, Transport::Quic);
    EXPECT_EQ(result->trust.trust, session::Trust::Unknown);
    EXPECT_NE(result->session->quic(), nullptr);
    EXPECT_EQ(pin_of(request), agent.key());

    // The second time the pin holds; the host takes one session at a time.
    result->session.reset();
    agent.end_sessions();
    auto again = start_quic(agent, request);
    expect_opened(again, agent, Transport::Quic);
    EXPECT_EQ(again->trust.trust, session::Trust::Pinned);
}

TEST_F(ControllerStartTest, OpensOverTcp) {
    TestAgent agent(rt, {.quic = false});
    auto request = request_for(agent);
    auto result = start_tcp(agent, request);
    expect_opened(result, agent, Transport::Tcp);
    EXPECT_NE(result->session->tcp(), nullptr);
    EXPECT_EQ(pin_of(request), agent.key());
}

TEST_F(ControllerStartTest, WrongPasswordFailsWithTheAgentsCode) {
    TestAgent agent(rt);
    auto request = request_for(agent);
    request.password = base::SecretBytes(base::as_bytes(std::string_view("wrong")));
    auto result = start_quic(agent, request);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->opened());
    EXPECT_EQ(result->value, static_cast<std::uint32_t>(session::ErrorCode::AuthFailed));
    EXPECT_EQ(result->agent_key, agent.key());
    EXPECT_FALSE(result->session.has_value());
    EXPECT_FALSE(pin_of(request).has_value());
}

TEST_F(ControllerStartTest, ChangedIdentityIsRefusedUntilAccepted) {
    for (auto transport : {Transport::Quic, Transport::Tcp}) {
        SCOPED_TRACE(transport == Transport::Quic ? "QUIC" : "TCP");
        TestAgent agent(rt);
        auto request = request_for(agent);
        auto earlier = testing::new_tls_identity().identity.public_key();
        must(crypto::update_pins(*request.pins, [&](crypto::PinMap& pins) -> crypto::PinResult<void> {
            pins[crypto::PinKey::address(request.target_address)] = earlier;
            return {};
        }));
        auto start = [&] { return transport == Transport::Quic ? start_quic(agent, request) : start_tcp(agent, request); };

        auto refused = start();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), (DirectConnectError{DirectConnectError::IdentityChanged{earlier, agent.key()}}));
        EXPECT_EQ(refused.error().display(), "the agent's identity changed");
        EXPECT_EQ(pin_of(request), earlier);

        request.accepted_identity = agent.key();
        auto accepted = start();
        expect_opened(accepted, agent, transport);
        EXPECT_EQ(pin_of(request), agent.key());
    }
}

TEST_F(ControllerStartTest, UnreadablePinStoreStopsTheStart) {
    TestAgent agent(rt);
    auto request = request_for(agent);
    {
        std::ofstream damaged(request.pins->path);
        damaged << "not a pin file\n";
    }
    auto result = start_quic(agent, request);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<DirectConnectError::PinStoreFailed>());
    EXPECT_TRUE(result.error().display().starts_with("pin store: ")) << result.error().display();
}

// ---------------------------------------------------------------------------
// prepare_hello and its grant.

constexpr std::uint32_t partner = 123456;

crypto::Signed grant_named(std::string_view what) { return crypto::Signed(Bytes(what.begin(), what.end()), 7, Bytes(64, 1)); }

struct GrantCalls {
    std::atomic<int> count{0};
    crypto::PublicKey key{};
    crypto::BindingValue binding{};
    std::uint32_t partner_id = 0;
};

// A grant source that records its call and answers `answer` after `delay`.
GrantSource recording_source(std::shared_ptr<GrantCalls> calls, std::optional<crypto::Signed> answer,
                             std::chrono::milliseconds delay = 0ms) {
    return [calls, answer, delay](const crypto::PublicKey& key, const crypto::BindingValue& binding,
                                  std::uint32_t partner_id) -> awaitable<std::optional<crypto::Signed>> {
        calls->key = key;
        calls->binding = binding;
        calls->partner_id = partner_id;
        ++calls->count;
        if (delay > 0ms) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return answer;
    };
}

class PrepareHelloTest : public ControllerStartTest {
protected:
    void SetUp() override {
        request = testing::controller_request(folder.path(), "192.0.2.7:47810");
        request.settings.target_partner_id = partner;
        request.settings.grant = grant_named("preset");
    }

    PreparedHello prepare(std::optional<Bytes> certificate = Bytes{1, 2, 3}) {
        return must(rt.block_on(prepare_hello(request, exporter, certificate)));
    }

    DirectRequest request;
    std::shared_ptr<GrantCalls> calls = std::make_shared<GrantCalls>();
    session::Exporter exporter = [](const crypto::ChannelBinding& context) {
        crypto::BindingValue value{};
        std::copy_n(context.begin() + 1, value.size(), value.begin());  // partner id, session id, ...
        return std::optional<crypto::BindingValue>(value);
    };
};

TEST_F(PrepareHelloTest, AnsweredGrantReplacesThePreset) {
    request.grant_source = recording_source(calls, grant_named("fresh"));
    auto hello = prepare();
    ASSERT_EQ(hello.session_id.size(), 16u);
    ASSERT_TRUE(hello.settings.grant.has_value());
    EXPECT_EQ(hello.settings.grant->payload, grant_named("fresh").payload);
    EXPECT_EQ(calls->count, 1);
    EXPECT_EQ(calls->key, request.identity->identity.public_key());
    EXPECT_EQ(calls->partner_id, partner);
    EXPECT_EQ(calls->binding, compute_auth_binding(exporter, partner, hello.session_id, Bytes{1, 2, 3},
                                                   request.identity->certificate));
    EXPECT_EQ(hello.settings.controller_name, "test controller");
}

TEST_F(PrepareHelloTest, EachStartDrawsANewSessionId) {
    auto first = prepare();
    auto second = prepare();
    EXPECT_NE(first.session_id, second.session_id);
}

TEST_F(PrepareHelloTest, NoAnswerAndLateAnswerLeaveTheHelloWithoutGrant) {
    request.grant_source = recording_source(calls, std::nullopt);
    EXPECT_FALSE(prepare().settings.grant.has_value());

    request.grant_limit = 100ms;
    request.grant_source = recording_source(calls, grant_named("late"), 1500ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(prepare().settings.grant.has_value());
    // The late answer is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(calls->count, 2);
}

TEST_F(PrepareHelloTest, PresetStaysWhenTheSourceIsNotAsked) {
    struct Case {
        const char* name;
        std::uint32_t partner_id;
        std::optional<Bytes> certificate;
        bool exporter_works;
    };
    for (const auto& c : {Case{"address target", 0, Bytes{1}, true}, Case{"no agent certificate", partner, {}, true},
                          Case{"no binding value", partner, Bytes{1}, false}}) {
        SCOPED_TRACE(c.name);
        request.settings.target_partner_id = c.partner_id;
        request.grant_source = recording_source(calls, grant_named("fresh"));
        if (!c.exporter_works) exporter = [](const crypto::ChannelBinding&) { return std::optional<crypto::BindingValue>(); };
        auto hello = prepare(c.certificate);
        ASSERT_TRUE(hello.settings.grant.has_value());
        EXPECT_EQ(hello.settings.grant->payload, grant_named("preset").payload);
        EXPECT_EQ(calls->count, 0);
    }
}

}  // namespace
}  // namespace bv::lan
