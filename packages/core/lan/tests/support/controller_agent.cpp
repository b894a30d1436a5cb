#include "controller_agent.hpp"

#include <bv/crypto/lockout.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/session/agent_handshake.hpp>
#include <bv/session/control.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/session_pump.hpp>
#include <bv/session/stream_router.hpp>
#include <bv/session/tcp_transport.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

namespace bv::lan::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
namespace quic = session::quic;

namespace {

template <typename T, typename E>
T must(std::expected<T, E> result, const char* what) {
    if (!result) {
        std::cerr << "test agent: " << what << " failed\n";
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

crypto::TlsIdentity new_tls_identity() {
    return must(crypto::load_tls_identity(must(crypto::generate_identity(), "identity"),
                                          static_cast<std::uint64_t>(std::time(nullptr))),
                "certificate");
}

TempFolder::TempFolder(std::string_view stem) {
    path_ = std::filesystem::temp_directory_path() /
            (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// What the serving tasks share; the tasks hold it, it holds no task.
struct AgentShared {
    explicit AgentShared(crypto::TlsIdentity tls) : identity(std::move(tls)) {}
    crypto::TlsIdentity identity;
    std::shared_ptr<const crypto::PasswordRecords> records;
    std::shared_ptr<crypto::Lockout> lockout;
    session::SlotFlag flag = session::new_slot_flag();
    std::mutex mutex;
    std::vector<session::DirectSession> sessions;  // under mutex
    std::atomic<std::size_t> opened{0};

    void keep(session::DirectSession direct) {
        std::lock_guard lock(mutex);
        sessions.push_back(std::move(direct));
        ++opened;
    }
};

struct TestAgent::State {
    State(runtime::Runtime& runtime, crypto::TlsIdentity identity)
        : rt(runtime),
          shared(std::make_shared<AgentShared>(std::move(identity))),
          tasks(std::make_shared<runtime::TaskGroup>(runtime.executor())) {}
    runtime::Runtime& rt;
    TempFolder folder{"bv-controller-agent"};
    std::shared_ptr<AgentShared> shared;
    std::shared_ptr<quic::PlainUdpSocket> udp;
    std::optional<quic::Endpoint> endpoint;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<runtime::TaskGroup> tasks;
    SocketAddress address;
};

namespace {

// The agent machine of one connection as a driver role.
session::HandshakeRole agent_role(const std::shared_ptr<AgentShared>& shared, std::optional<Bytes> certificate,
                                  std::uint16_t version, session::Exporter exporter) {
    session::ControllerPeer peer;
    peer.certificate = certificate.value_or(Bytes{});
    peer.identity_key = crypto::verify_device_cert(peer.certificate, session::unix_now()).value_or(crypto::PublicKey{});
    session::AgentConfig config;
    config.agent_name = "test host";
    config.capabilities = {std::string(session::capability::input), std::string(session::capability::video_h264)};
    config.allowed_permissions = 0x1FF;
    auto machine = std::make_shared<session::AgentHandshake>(session::new_agent_handshake(
        std::move(config), shared->records, shared->lockout, std::move(peer), shared->identity.certificate, version,
        std::move(exporter), std::chrono::steady_clock::now()));
    auto slot = session::new_session_slot(shared->flag);
    auto flag = shared->flag;
    auto summary = std::make_shared<session::SharedPeerSummary>();
    session::HandshakeRole role;
    role.message_step = [=](const std::optional<session::EnvelopeBody>& body, session::Instant now) {
        return session::check_agent_actions(*machine, session::step_agent_handshake(*machine, body, now), slot, flag,
                                            *summary);
    };
    role.timeout_step = [=](session::Instant now) {
        return session::check_agent_actions(*machine, session::agent_handshake_timeout(*machine, now), slot, flag,
                                            *summary);
    };
    role.prompt_answer = [=](bool yes) {
        return session::check_agent_actions(*machine, session::answer_agent_prompt(*machine, yes), slot, flag,
                                            *summary);
    };
    role.first_message_check = [flag] { return !session::slot_taken(flag); };
    return role;
}

session::PromptHook person_says_yes(runtime::Executor executor) {
    return [executor] {
        auto [sender, receiver] = runtime::OneShot<bool>::make(executor);
        sender.send(true);
        return std::move(receiver);
    };
}

awaitable<void> serve_quic(std::shared_ptr<AgentShared> shared, quic::Connection connection) {
    auto executor = co_await asio::this_coro::executor;
    auto control = co_await connection.accept_bi();
    if (!control) co_return;
    auto role = agent_role(shared, session::quic_peer_certificate(connection),
                           session::quic_alpn_version(connection, 1).value_or(0),
                           session::box_quic_connection(connection));
    auto driving = session::handshake_quic(connection, std::move(control->send), std::move(control->recv),
                                           std::move(role), {}, person_says_yes(executor));
    auto outcome = co_await std::move(driving);
    if (auto* handover = std::get_if<session::QuicHandover>(&outcome))
        shared->keep(session::DirectSession::from_quic(std::move(*handover), executor));
}

awaitable<void> quic_loop(std::shared_ptr<AgentShared> shared, quic::Endpoint endpoint,
                          std::shared_ptr<runtime::TaskGroup> tasks) {
    for (;;) {
        auto connection = co_await endpoint.accept();
        if (!connection) co_return;
        tasks->spawn(serve_quic(shared, std::move(*connection)));
    }
}

// GCC 12 at -O1 pairs the coroutine frame's class operator delete with the
// aligned allocation inlined from its operator new when a TcpOutcome is
// awaited here, and calls the pair mismatched: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> serve_tcp(std::shared_ptr<AgentShared> shared, tcp::socket socket) {
    auto executor = co_await asio::this_coro::executor;
    auto config = crypto::server_tls_config(shared->identity, crypto::new_device_cert_verifier());
    if (!config) co_return;
    auto tls = crypto::build_server_tls(std::move(*config));
    if (!tls) co_return;
    auto leftover = co_await session::drive_tls_handshake(socket, *tls);
    if (!leftover) co_return;
    auto role = agent_role(shared, session::tcp_peer_certificate(*tls), session::tcp_alpn_version(*tls, 1).value_or(0),
                           session::box_tls_connection(*tls));
    auto driving = session::handshake_tcp(std::move(socket), *tls, std::move(*leftover), std::move(role), {},
                                          person_says_yes(executor));
    auto outcome = co_await std::move(driving);
    if (auto* handover = std::get_if<session::TcpHandover>(&outcome)) {
        auto pump = std::make_unique<session::SessionPump>(session::start_tcp_pump(std::move(*handover)));
        shared->keep(session::DirectSession::from_tcp(std::move(pump)));
    }
}
#pragma GCC diagnostic pop

awaitable<void> tcp_loop(std::shared_ptr<AgentShared> shared, std::shared_ptr<tcp::acceptor> acceptor,
                         std::shared_ptr<runtime::TaskGroup> tasks) {
    for (;;) {
        auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        tasks->spawn(serve_tcp(shared, std::move(socket)));
    }
}

}  // namespace

TestAgent::TestAgent(runtime::Runtime& rt, AgentOptions options, std::optional<crypto::TlsIdentity> identity)
    : state_(std::make_shared<State>(rt, identity ? std::move(*identity) : new_tls_identity())) {
    auto& shared = *state_->shared;
    auto records = crypto::new_password_records(shared.identity.identity.public_key());
    must(crypto::opaque_register(records, crypto::password_slot_random, base::as_bytes(agent_password)), "password");
    shared.records = std::make_shared<const crypto::PasswordRecords>(std::move(records));
    shared.lockout = crypto::new_lockout(state_->folder.path() / "lockout.txt", crypto::host_lockout_policy);

    std::uint16_t port = options.port;
    if (options.quic) {
        state_->udp = must(quic::PlainUdpSocket::bind(rt.executor(), SocketAddress(options.address, port)), "udp bind");
        port = state_->udp->local_endpoint().port();
        quic::EndpointConfig config{must(crypto::server_tls_config(shared.identity, crypto::new_device_cert_verifier()),
                                         "server settings"),
                                    std::nullopt, session::quic_transport_config(), {}};
        state_->endpoint = must(quic::Endpoint::create(state_->udp, std::move(config)), "endpoint");
        state_->tasks->spawn(quic_loop(state_->shared, *state_->endpoint, state_->tasks));
    }
    if (options.tcp) {
        state_->acceptor = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(options.address, port));
        port = state_->acceptor->local_endpoint().port();
        state_->tasks->spawn(tcp_loop(state_->shared, state_->acceptor, state_->tasks));
    }
    state_->address = SocketAddress(options.address, port);
}

TestAgent::~TestAgent() {
    state_->tasks->abort();
    state_->rt.block_on(state_->tasks->wait_empty());
    {
        std::lock_guard lock(state_->shared->mutex);
        state_->shared->sessions.clear();
    }
    if (state_->endpoint) close_endpoint(*state_->endpoint);
}

void close_endpoint(session::quic::Endpoint& endpoint) {
    endpoint.shutdown(0);
    // A connection and its endpoint hold each other until the connection is
    // gone; the runtime must outlive that.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (endpoint.connection_count() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

SocketAddress TestAgent::address() const { return state_->address; }
const crypto::PublicKey& TestAgent::key() const { return state_->shared->identity.identity.public_key(); }
const crypto::TlsIdentity& TestAgent::identity() const { return state_->shared->identity; }
std::size_t TestAgent::opened() const { return state_->shared->opened.load(); }

DirectRequest controller_request(const std::filesystem::path& folder, const std::string& target_address) {
    DirectRequest request;
    request.settings.controller_name = "test controller";
    request.settings.app_version = "1";
    request.settings.capabilities = {std::string(session::capability::input)};
    request.settings.requested_permissions = 0x1FF;
    request.target_address = target_address;
    request.password = base::SecretBytes(base::as_bytes(agent_password));
    request.pins = std::make_shared<const crypto::PinStore>(crypto::PinStore{folder / "pins.txt"});
    request.identity = std::make_shared<const crypto::TlsIdentity>(new_tls_identity());
    return request;
}

}  // namespace bv::lan::testing
