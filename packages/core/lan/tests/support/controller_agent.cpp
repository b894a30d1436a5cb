#include "controller_agent.hpp"

#include <bv/crypto/lockout.hpp>
#include <bv/crypto/tls.hpp>
#include <bv/lan/agent.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/task_group.hpp>
#include <bv/session/control.hpp>
#include <bv/session/host_services.hpp>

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

void close_endpoint(session::quic::Endpoint& endpoint) {
    endpoint.shutdown(0);
    // A connection and its endpoint hold each other until the connection is
    // gone; the runtime must outlive that.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (endpoint.connection_count() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The sessions the agent admitted, kept open until the agent goes.
struct AdmittedSessions {
    std::mutex mutex;
    std::vector<std::unique_ptr<AdmittedSession>> sessions;  // under mutex
    std::atomic<std::size_t> opened{0};
};

struct TestAgent::State {
    explicit State(runtime::Runtime& runtime) : rt(runtime), tasks(runtime.executor()) {}
    runtime::Runtime& rt;
    TempFolder folder{"bv-controller-agent"};
    std::shared_ptr<const crypto::TlsIdentity> identity;
    std::shared_ptr<AdmittedSessions> admitted = std::make_shared<AdmittedSessions>();
    std::optional<session::quic::Endpoint> endpoint;  // a handle on the agent's, for the shutdown
    SocketAddress address;
    runtime::TaskGroup tasks;
};

namespace {

// The host service's part: every Admitted session is kept. Ending this task
// drops the receiver, which ends the accept loop.
awaitable<void> keep_admitted(AgentEventReceiver events, std::shared_ptr<AdmittedSessions> admitted) {
    while (auto event = co_await events.receive()) {
        if (auto* session = std::get_if<AgentEvent::Admitted>(&event->value)) {
            std::lock_guard lock(admitted->mutex);
            admitted->sessions.push_back(std::move(session->session));
            ++admitted->opened;
        }
    }
}

session::PromptFunction person_says_yes(runtime::Executor executor) {
    return [executor](const session::PromptRequest&) {
        auto [sender, receiver] = runtime::OneShot<bool>::make(executor);
        sender.send(true);
        return std::move(receiver);
    };
}

}  // namespace

TestAgent::TestAgent(runtime::Runtime& rt, AgentOptions options, std::optional<crypto::TlsIdentity> identity)
    : state_(std::make_shared<State>(rt)) {
    state_->identity = std::make_shared<const crypto::TlsIdentity>(identity ? std::move(*identity) : new_tls_identity());
    auto records = crypto::new_password_records(state_->identity->identity.public_key());
    must(crypto::opaque_register(records, crypto::password_slot_random, base::as_bytes(agent_password)), "password");

    AgentSetup setup;
    setup.config.agent_name = "test host";
    setup.config.capabilities = options.capabilities.value_or(std::vector<std::string>{
        std::string(session::capability::input), std::string(session::capability::video_h264)});
    setup.config.allowed_permissions = 0x1FF;
    setup.tls_identity = state_->identity;
    setup.password_records = std::make_shared<const crypto::PasswordRecords>(std::move(records));
    setup.lockout = crypto::new_lockout(state_->folder.path() / "lockout.txt", crypto::host_lockout_policy);
    setup.trust_store = std::make_shared<session::MemoryTrustStore>();
    setup.prompt = person_says_yes(rt.executor());

    auto agent = start_agent(rt.executor(), SocketAddress(options.address, options.port), options.quic, options.tcp,
                             std::move(setup));
    if (!agent) {
        std::cerr << "test agent: " << agent.error().display() << "\n";
        std::abort();
    }
    state_->address = agent->local_addr;
    if (agent->endpoint) {
        state_->endpoint = *agent->endpoint;
        state_->address = SocketAddress(options.address, agent->endpoint->local_address().port());
    }
    auto [sender, receiver] = make_agent_events(rt.executor());
    state_->tasks.spawn(agent_accept_loop(std::move(*agent), std::move(sender)));
    state_->tasks.spawn(keep_admitted(std::move(receiver), state_->admitted));
}

TestAgent::~TestAgent() {
    state_->tasks.abort();
    state_->rt.block_on(state_->tasks.wait_empty());
    end_sessions();
    if (state_->endpoint) close_endpoint(*state_->endpoint);
}

void TestAgent::end_sessions() {
    std::lock_guard lock(state_->admitted->mutex);
    state_->admitted->sessions.clear();
}

std::unique_ptr<AdmittedSession> TestAgent::take_session(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(state_->admitted->mutex);
            auto& sessions = state_->admitted->sessions;
            if (!sessions.empty()) {
                auto session = std::move(sessions.front());
                sessions.erase(sessions.begin());
                return session;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SocketAddress TestAgent::address() const { return state_->address; }
const crypto::PublicKey& TestAgent::key() const { return state_->identity->identity.public_key(); }
const crypto::TlsIdentity& TestAgent::identity() const { return *state_->identity; }
std::size_t TestAgent::opened() const { return state_->admitted->opened.load(); }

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
