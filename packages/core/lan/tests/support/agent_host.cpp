/*
 * Runs an agent and its controllers inside one test process, over real QUIC and TCP sockets. Host
 * assembles the agent's setup, starts it and hands it to the accept loop, keeping only the handles
 * that tests look at. A controller is made in two steps: QuicClient or tls_connect sets up the
 * transport, then controller_quic or controller_tcp builds a handshake machine from that
 * connection and drives it to its outcome. The test thread blocks for results while the coroutines
 * run on the shared runtime.
 */
#include "agent_host.hpp"

#include <bv/crypto/identity.hpp>
#include <bv/crypto/lockout.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace bv::lan::agent_testing {

namespace asio = boost::asio;
namespace ip = asio::ip;

using testing::must;

// Polls every 5 ms. The condition is tested before the clock, so it is checked at least once even
// with a limit of zero, and a change during the last sleep still counts. The call can overrun the
// limit by about one sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---------------------------------------------------------------------------

Host::Host(HostOptions options) {
    tls_ = std::make_shared<const crypto::TlsIdentity>(testing::new_tls_identity());
    trust_ = std::make_shared<WatchedTrustStore>();
    // The records are tied to the public key of the identity that the agent also presents over
    // TLS, so both must come from the same tls_. Registration has to happen now, while the records
    // can still be changed; the setup receives them as const.
    auto records = crypto::new_password_records(tls_->identity.public_key());
    must(crypto::opaque_register(records, crypto::password_slot_random, base::as_bytes(agent_password)), "register");

    AgentSetup setup;
    setup.config.agent_name = "test host";
    setup.config.capabilities = {std::string(session::capability::input),
                                 std::string(session::capability::video_h264)};
    setup.config.allowed_permissions = 255;
    setup.admission_timeout = options.admission_timeout;
    setup.tls_identity = tls_;
    setup.password_records = std::make_shared<const crypto::PasswordRecords>(std::move(records));
    setup.lockout = crypto::new_lockout(folder_.path() / "lockout.txt", crypto::host_lockout_policy);
    setup.trust_store = trust_;
    // The callback copies the prompts_ pointer instead of capturing the Host. It notes the request
    // under the mutex, since prompts() reads the list from the test thread, and has the answer
    // sent before it returns the receiver, so the agent does not wait for a person.
    setup.prompt = [prompts = prompts_, yes = options.answer](const session::PromptRequest& request) {
        {
            std::lock_guard lock(prompts->mutex);
            prompts->requests.push_back(request);
        }
        auto [sender, receiver] = runtime::OneShot<bool>::make(rt().executor());
        sender.send(yes);
        return std::move(receiver);
    };

    auto agent = start_agent(rt().executor(), options.address, options.quic, options.tcp, std::move(setup));
    if (!agent) {
        // A constructor cannot return the error and everything below needs the agent, so the
        // message is recorded and the process ends.
        ADD_FAILURE() << agent.error().display();
        std::abort();
    }
    // Whatever the tests need later has to be taken out here, because the agent is moved into the
    // accept loop at the end of the constructor.
    local_ = agent->local_addr;
    permits_ = agent->admission_permits;
    shared_ = agent->shared;
    flag_ = agent->session_flag;
    handle_ = agent_handle(*agent);
    nat_socket_ = agent->nat_socket;
    endpoint_ = agent->endpoint;
    auto [sender, receiver] = make_agent_events(rt().executor());
    events_.emplace(std::move(receiver));
    // The future is how loop_ended and the destructor learn that the loop has returned.
    loop_ = asio::co_spawn(rt().make_strand(), agent_accept_loop(std::move(*agent), std::move(sender)),
                           asio::use_future);
}

Host::~Host() {
    // The order matters: the handle and the event receiver are released first, and only then is
    // the accept loop expected to end within the default limit.
    handle_.reset();
    drop_events();
    EXPECT_TRUE(loop_ended());
    // Connections still closing hold the endpoint; let them finish so the
    // test leaves nothing behind.
    if (endpoint_) {
        EXPECT_TRUE(eventually([&] { return endpoint_->connection_count() == 0; }));
        endpoint_->shutdown(0);
    }
}

SocketAddress Host::v4() const { return {ip::address_v4::loopback(), port()}; }
SocketAddress Host::v6() const { return {ip::address_v6::loopback(), port()}; }

// An empty result does not tell a timeout from a receiver that was already dropped.
std::optional<AgentEvent> Host::next_event(std::chrono::milliseconds limit) {
    if (!events_) return std::nullopt;
    auto& receiver = *events_;
    auto got = block(runtime::with_timeout(limit, receiver.receive()));
    if (!got) return std::nullopt;
    return std::move(*got);
}

// This takes from the same queue as next_event: an event that arrives meanwhile makes the result
// false and is lost to later calls. After drop_events it is true at once.
bool Host::quiet(std::chrono::milliseconds limit) { return !next_event(limit); }

std::vector<session::PromptRequest> Host::prompts() const {
    // Returns a copy made under the lock, as the agent may add a request at the same time.
    std::lock_guard lock(prompts_->mutex);
    return prompts_->requests;
}

void Host::drop_events() { events_.reset(); }

bool Host::loop_ended(std::chrono::milliseconds limit) {
    // Waiting does not consume the future, so this can be asked repeatedly. It is false if the
    // loop was never started.
    return loop_.valid() && loop_.wait_for(limit) == std::future_status::ready;
}

// ---------------------------------------------------------------------------

crypto::TlsConfig controller_tls(const crypto::TlsIdentity& identity, const ClientTls& spoil) {
    auto config = must(crypto::client_tls_config(identity, crypto::new_device_cert_verifier()), "client TLS");
    // The spoil options let a test break one part of an otherwise normal client: an ALPN list
    // replaces the usual one only if it is not empty, and without `certificate` the credentials
    // are replaced by new ones that hold nothing of the identity.
    if (!spoil.alpn.empty()) config.alpn = spoil.alpn;
    if (!spoil.certificate)
        config.credentials =
            std::make_shared<const crypto::CertificateCredentials>(must(crypto::CertificateCredentials::create(), "creds"));
    return config;
}

QuicClient::QuicClient(const ClientTls& spoil, const crypto::TlsIdentity* identity, std::optional<ip::address> from)
    : tls_(identity) {
    // Without an identity from the caller the client makes one and keeps it in own_, with tls_
    // pointing there. An identity passed in belongs to the caller and must outlive the use of
    // tls_.
    if (!tls_) tls_ = &own_.emplace(testing::new_tls_identity());
    // Port 0 lets the system choose a free port. `from` fixes the source address, for tests that
    // need a controller to come from a certain IP.
    socket_ = must(quic::PlainUdpSocket::bind(rt().executor(),
                                              quic::Udp::endpoint(from.value_or(ip::address_v6::any()), 0)),
                   "client socket");
    quic::EndpointConfig config{std::nullopt, controller_tls(*tls_, spoil), session::quic_transport_config(), {}};
    endpoint_ = must(quic::Endpoint::create(socket_, std::move(config)), "client endpoint");
}

QuicClient::~QuicClient() { endpoint_->shutdown(0); }

quic::QuicResult<quic::Connection> QuicClient::connect(const SocketAddress& agent) {
    // There are two places to fail: the attempt may be refused at once, or the handshake may fail
    // later in established(). Both come back as the error, and there is no time limit here.
    auto connecting = endpoint_->connect(agent);
    if (!connecting) return std::unexpected(connecting.error());
    return block(connecting->established());
}

quic::CloseReason end_of(quic::QuicResult<quic::Connection>& connected) {
    // An established connection is waited on until it closes, with no limit. For a failed one the
    // reason comes from the error, or is a default CloseReason if the error carries none.
    if (connected) return block(connected->closed());
    return connected.error().close.value_or(quic::CloseReason{});
}

std::optional<quic::Connection> QuicClient::connect(const SocketAddress& agent, std::chrono::milliseconds limit) {
    auto connecting = endpoint_->connect(agent);
    if (!connecting) return std::nullopt;
    // The outer result is empty on a timeout and the inner one on a failed handshake; the caller
    // sees nullopt for both, and also for an attempt that could not start.
    auto established = block(runtime::with_timeout(limit, connecting->established()));
    if (!established || !*established) return std::nullopt;
    return std::move(**established);
}

session::Socket tcp_connect(const SocketAddress& agent, std::optional<ip::address> from) {
    session::Socket socket(rt().executor());
    if (from) {
        // bind needs an open socket of the matching family. Without `from` the socket stays closed
        // here and connect opens it. A refused connection throws.
        socket.open(from->is_v4() ? ip::tcp::v4() : ip::tcp::v6());
        socket.bind(ip::tcp::endpoint(*from, 0));
    }
    socket.connect(ip::tcp::endpoint(agent.address(), agent.port()));
    return socket;
}

std::optional<TlsClient> tls_connect(const SocketAddress& agent, const crypto::TlsIdentity& identity,
                                     const ClientTls& spoil, std::optional<ip::address> from) {
    auto socket = tcp_connect(agent, from);
    auto tls = must(crypto::build_client_tls(controller_tls(identity, spoil)), "client TLS session");
    // Only a failed handshake gives nullopt. What a successful one returns is kept as the client's
    // leftover, which controller_tcp later passes on to the session handshake.
    auto done = block(session::drive_tls_handshake(socket, tls));
    if (!done) return std::nullopt;
    return TlsClient{std::move(socket), std::move(tls), std::move(*done)};
}

namespace {
asio::awaitable<bool> read_until_closed(session::Socket& socket) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        (void)n;
        // Received data is thrown away, and an orderly end and a reset both arrive as an error, so
        // either counts as closed.
        if (error) co_return true;
    }
}
}  // namespace

bool tcp_closed_by_peer(session::Socket& socket, std::chrono::milliseconds limit) {
    // The reading coroutine returns only once the socket reports an error, so an empty result
    // means the time ran out with the connection still open.
    auto closed = block(runtime::with_timeout(limit, read_until_closed(socket)));
    return closed.has_value();
}

// ---------------------------------------------------------------------------

namespace {

// The role that drives the handshake, together with the actions its start already produced; the
// driver needs both.
struct ControllerMachine {
    session::HandshakeRole role;
    session::ActionList first;
};

std::optional<ControllerMachine> controller_machine(std::optional<Bytes> agent_certificate, std::uint16_t version,
                                                    session::Exporter exporter, const crypto::TlsIdentity& identity,
                                                    const std::filesystem::path& folder,
                                                    const ControllerOptions& options) {
    session::ControllerStartInput input;
    input.agent_certificate = std::move(agent_certificate);
    input.target_address = "agent under test";
    input.settings.controller_name = options.name;
    input.settings.app_version = "1";
    input.settings.capabilities = {std::string(session::capability::input)};
    input.settings.requested_permissions = options.permissions;
    // A fresh random id for each attempt, so that several handshakes in one test do not share a
    // session id.
    input.session_id = Bytes(16, 0);
    crypto::random_bytes(input.session_id);
    input.password = base::SecretBytes(base::as_bytes(options.password));
    // The pins are looked up in the caller's folder, so controllers given the same folder use the
    // same pin file.
    input.pins = std::make_shared<const crypto::PinStore>(crypto::PinStore{folder / "pins.txt"});
    input.controller_certificate = identity.certificate;
    input.protocol_version = version;
    input.exporter = std::move(exporter);
    input.stretch_elsewhere = session::blocking_pool_starter();
    auto begun = session::begin_controller_handshake(std::move(input), std::chrono::steady_clock::now(),
                                                     session::unix_now());
    // The failure is recorded in the test here; the callers only turn the empty result into an
    // outcome.
    if (!begun) {
        ADD_FAILURE() << begun.error().display();
        return std::nullopt;
    }
    auto machine = std::make_shared<session::ControllerHandshake>(std::move(begun->machine));
    ControllerMachine out;
    out.role = controller_role(std::move(machine), std::make_shared<session::SharedPeerSummary>());
    out.first = std::move(begun->actions);
    return out;
}

}  // namespace

session::QuicOutcome controller_quic(quic::Connection connection, const crypto::TlsIdentity& identity,
                                     const std::filesystem::path& folder, ControllerOptions options) {
    auto machine = controller_machine(session::quic_peer_certificate(connection),
                                      session::quic_alpn_version(connection, 1).value_or(1),
                                      session::box_quic_connection(connection), identity, folder, options);
    // The codes 99 and 98 are set here and not by the handshake: 99 means the machine could not be
    // built, 98 that the control stream did not open.
    if (!machine) return session::QuicEnded{99, {}};
    auto control = block(connection.open_bi());
    if (!control) return session::QuicEnded{98, {}};
    return block(session::handshake_quic(connection, std::move(control->send), std::move(control->recv),
                                         std::move(machine->role), std::move(machine->first)));
}

session::TcpOutcome controller_tcp(TlsClient client, const crypto::TlsIdentity& identity,
                                   const std::filesystem::path& folder, ControllerOptions options) {
    // The certificate, the version and the exporter are taken from client.tls first, because the
    // handshake call below moves the client's parts away. Version 1 stands in when no ALPN version
    // is found.
    auto machine = controller_machine(session::tcp_peer_certificate(client.tls),
                                      session::tcp_alpn_version(client.tls, 1).value_or(1),
                                      session::box_tls_connection(client.tls), identity, folder, options);
    if (!machine) return session::TcpEnded{99, {}};
    return block(session::handshake_tcp(std::move(client.socket), std::move(client.tls), std::move(client.leftover),
                                        std::move(machine->role), std::move(machine->first)));
}

}  // namespace bv::lan::agent_testing
