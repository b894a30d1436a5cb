#include <bv/lan/agent.hpp>

#include <bv/lan/nat_endpoint.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <vector>

namespace bv::lan {

namespace asio = boost::asio;
using session::quic::Endpoint;
using session::quic::Incoming;
using tcp = asio::ip::tcp;

AgentLive agent_config_snapshot(const AgentShared& shared) { return shared.snapshot(); }

namespace detail {

struct AdmissionPlace {
    asio::ip::address address;
    bool half_open = true;  // still in its transport handshake
    bool held = true;       // counted among the places out
    std::shared_ptr<runtime::BoundedQueue<bool>> taken;
};

struct AdmissionState {
    std::mutex mutex;
    runtime::Executor executor;
    std::size_t capacity;
    std::size_t per_address;
    std::list<std::shared_ptr<AdmissionPlace>> places;  // oldest first
};

}  // namespace detail

AdmissionPermits::AdmissionPermits(runtime::Executor executor, std::size_t capacity, std::size_t per_address)
    : state_(std::make_shared<detail::AdmissionState>()) {
    state_->executor = std::move(executor);
    state_->capacity = capacity;
    state_->per_address = per_address;
}

std::optional<AdmissionPermit> AdmissionPermits::try_acquire(const asio::ip::address& address) {
    std::lock_guard lock(state_->mutex);
    auto& places = state_->places;
    const auto from_address = std::count_if(places.begin(), places.end(),
                                            [&](const auto& place) { return place->address == address; });
    if (static_cast<std::size_t>(from_address) >= state_->per_address) return std::nullopt;
    if (places.size() >= state_->capacity) {
        const auto oldest = std::find_if(places.begin(), places.end(), [](const auto& place) { return place->half_open; });
        if (oldest == places.end()) return std::nullopt;
        (*oldest)->held = false;
        (*oldest)->taken->try_send(true);
        places.erase(oldest);
    }
    auto place = std::make_shared<detail::AdmissionPlace>();
    place->address = address;
    place->taken = std::make_shared<runtime::BoundedQueue<bool>>(state_->executor, 1);
    places.push_back(place);
    return AdmissionPermit(state_, std::move(place));
}

std::size_t AdmissionPermits::in_use() const {
    std::lock_guard lock(state_->mutex);
    return state_->places.size();
}

std::size_t AdmissionPermits::half_open() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->places.begin(), state_->places.end(), [](const auto& p) { return p->half_open; }));
}

std::size_t AdmissionPermits::capacity() const { return state_->capacity; }

AdmissionPermit::AdmissionPermit(std::shared_ptr<detail::AdmissionState> state,
                                 std::shared_ptr<detail::AdmissionPlace> place)
    : state_(std::move(state)), place_(std::move(place)) {}

AdmissionPermit& AdmissionPermit::operator=(AdmissionPermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        place_ = std::move(other.place_);
    }
    return *this;
}

AdmissionPermit::~AdmissionPermit() { release(); }

void AdmissionPermit::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (place_->held) std::erase(state_->places, place_);
        place_->held = false;
    }
    state_.reset();
    place_.reset();
}

void AdmissionPermit::established() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    place_->half_open = false;
}

asio::awaitable<void> AdmissionPermit::taken_over() {
    // The queue is never closed, so this waits until a take-over or a
    // cancellation.
    auto taken = place_->taken;
    (void)co_await taken->receive();
}

// ---------------------------------------------------------------------------

asio::awaitable<bool> AgentEventSender::send(AgentEvent event) const {
    // A copy of its own: the caller's sender may go while this waits.
    const AgentEventSender keep = *this;
    co_return co_await keep.sender_.queue().send(std::move(event));
}

asio::awaitable<void> AgentEventSender::receiver_gone() const {
    auto gone = gone_;
    // Nothing is ever written: the receive completes when the signal closes.
    (void)co_await gone->receive();
}

asio::awaitable<std::optional<AgentEvent>> AgentEventReceiver::receive() {
    auto queue = queue_;
    co_return co_await queue->receive();
}

std::pair<AgentEventSender, AgentEventReceiver> make_agent_events(runtime::Executor executor, std::size_t capacity) {
    auto queue = std::make_shared<runtime::BoundedQueue<AgentEvent>>(executor, capacity);
    auto gone = std::make_shared<detail::GoneSignal>(executor, 1);
    return {AgentEventSender(ClosingSender<AgentEvent>(queue), gone), AgentEventReceiver(queue, gone)};
}

// ---------------------------------------------------------------------------

std::string AgentError::display() const {
    switch (kind) {
        case Kind::Tls: return "TLS settings: " + text;
        case Kind::Socket: return "socket: " + error.message();
        case Kind::NoListener: break;
    }
    return "no listener asked for";
}

std::uint16_t random_agent_port() {
    static thread_local std::random_device source;
    return static_cast<std::uint16_t>(source() | 0xC000u);
}

namespace {

AgentError socket_error(std::error_code error) { return AgentError{AgentError::Kind::Socket, {}, error}; }

bool port_taken(const AgentError& error) {
    return error.kind == AgentError::Kind::Socket &&
           (error.error == std::errc::address_in_use || error.error == std::errc::permission_denied);
}

std::expected<QuicServerSettings, AgentError> quic_server_settings(const crypto::TlsIdentity& identity) {
    auto tls = crypto::server_tls_config(identity, crypto::new_device_cert_verifier());
    if (!tls) return std::unexpected(AgentError{AgentError::Kind::Tls, tls.error().tls_text(), {}});
    return QuicServerSettings{std::move(*tls), session::quic_transport_config()};
}

// Connections are handed out on arrival, so that one whose handshake fails
// is reported too.
session::quic::QuicResult<Endpoint> server_endpoint(NatSocketPtr socket, const QuicServerSettings& settings) {
    session::quic::EndpointConfig config;
    config.server = settings.tls;
    config.transport = settings.transport;
    config.hand_out_on_arrival = true;
    return Endpoint::create(std::move(socket), std::move(config));
}

// One binding attempt on `address`. Whatever it made is released when it
// fails.
std::expected<Agent, AgentError> bind_once(const runtime::Executor& executor, SocketAddress address, bool quic,
                                           bool tcp_on, const std::shared_ptr<const AgentSetup>& setup) {
    Agent agent;
    if (quic) {
        auto settings = quic_server_settings(*setup->tls_identity);
        if (!settings) return std::unexpected(settings.error());
        auto socket = bind_nat_socket_at(executor, address);
        if (!socket) return std::unexpected(socket_error(socket.error()));
        auto endpoint = server_endpoint(*socket, *settings);
        if (!endpoint) return std::unexpected(socket_error(std::make_error_code(std::errc::io_error)));
        const auto port = (*socket)->local_port();
        if (port == 0) return std::unexpected(socket_error(std::make_error_code(std::errc::bad_file_descriptor)));
        // TCP takes the port the system gave the UDP socket.
        address.port(port);
        agent.local_addr = address;
        agent.quic_server_settings = std::move(*settings);
        agent.nat_socket = std::move(*socket);
        agent.endpoint = std::move(*endpoint);
    }
    if (tcp_on) {
        auto listener = bind_tcp_listener(executor, tcp::endpoint(address.address(), address.port()));
        if (!listener) {
            if (agent.endpoint) agent.endpoint->shutdown(0);
            return std::unexpected(socket_error(listener.error()));
        }
        boost::system::error_code ec;
        listener->non_blocking(true, ec);
        const auto local = ec ? tcp::endpoint() : listener->local_endpoint(ec);
        if (ec) {
            if (agent.endpoint) agent.endpoint->shutdown(0);
            return std::unexpected(socket_error(ec));
        }
        agent.local_addr = SocketAddress(local.address(), local.port());
        agent.tcp_listener = std::move(*listener);
    }
    return agent;
}

}  // namespace

std::expected<Agent, AgentError> bind_with_retries(std::uint16_t requested_port, const BindAttempt& attempt,
                                                   const std::function<std::uint16_t()>& next_port) {
    auto result = attempt(requested_port);
    for (int retry = 0; retry < agent_port_retries && !result && requested_port == 0 && port_taken(result.error());
         ++retry)
        result = attempt(next_port());
    return result;
}

std::expected<Agent, AgentError> start_agent(runtime::Executor executor, const SocketAddress& address, bool quic,
                                             bool tcp_on, AgentSetup setup) {
    if (!quic && !tcp_on) return std::unexpected(AgentError{AgentError::Kind::NoListener, {}, {}});
    AgentLive live{setup.config, setup.password_records, false};
    auto shared_setup = std::make_shared<const AgentSetup>(std::move(setup));
    auto bound = bind_with_retries(address.port(), [&](std::uint16_t port) {
        return bind_once(executor, SocketAddress(address.address(), port), quic, tcp_on, shared_setup);
    });
    if (!bound) return bound;
    Agent& agent = *bound;
    agent.setup = std::move(shared_setup);
    agent.shared = std::make_shared<AgentShared>(std::move(live));
    agent.session_flag = session::new_slot_flag();
    agent.admission_permits = std::make_shared<AdmissionPermits>(executor, admission_limit);
    agent.commands = std::make_shared<CommandQueue>(executor, std::numeric_limits<std::size_t>::max());
    agent.command_sender.emplace(agent.commands);
    return bound;
}

// ---------------------------------------------------------------------------
// The accept loop.

namespace {

constexpr std::chrono::milliseconds tcp_accept_error_pause{100};

// What every admission task of the agent shares.
struct Admission {
    std::shared_ptr<const AgentSetup> setup;
    std::shared_ptr<AgentShared> shared;
    session::SlotFlag flag;
    std::shared_ptr<AdmissionPermits> permits;
    AgentEventSender events;
    runtime::Executor executor;  // each task gets a strand of it
};

void spawn_task(const runtime::Executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
}

asio::awaitable<void> send_too_many(const AgentEventSender& events, SocketAddress address) {
    AgentEvent event{AgentEvent::TooManyStarts{address}};
    co_await events.send(std::move(event));
}

asio::awaitable<void> accept_quic_arrival(Incoming connection, const Admission& admission) {
    const auto address = session::unmap_v4_address(connection.remote_address());
    auto permit = admission.permits->try_acquire(address.address());
    if (!permit) {
        connection.refuse();
        co_await send_too_many(admission.events, address);
        co_return;
    }
    admission.events.offer(AgentEvent{AgentEvent::Arrived{address, Transport::Quic}});
    spawn_task(admission.executor, run_agent_session(std::move(connection), admission.setup, admission.shared,
                                                     admission.flag, admission.events, std::move(*permit)));
}

asio::awaitable<void> accept_tcp_arrival(tcp::socket stream, const Admission& admission) {
    boost::system::error_code ec;
    const auto peer = stream.remote_endpoint(ec);
    if (ec) co_return;  // gone already
    const auto address = session::unmap_v4_address(SocketAddress(peer.address(), peer.port()));
    auto permit = admission.permits->try_acquire(address.address());
    if (!permit) {
        stream.close(ec);
        co_await send_too_many(admission.events, address);
        co_return;
    }
    admission.events.offer(AgentEvent{AgentEvent::Arrived{address, Transport::Tcp}});
    spawn_task(admission.executor, run_agent_tcp_session(std::move(stream), address, admission.setup,
                                                         admission.shared, admission.flag, admission.events,
                                                         std::move(*permit)));
}

// At most one connection on an endpoint handed over; it goes on after the
// endpoint is dropped.
asio::awaitable<void> accept_handed_endpoint(Endpoint endpoint, Admission admission) {
    auto next = co_await runtime::with_timeout(handed_endpoint_limit, endpoint.accept_incoming());
    endpoint.stop_accepting();
    if (next && *next) co_await accept_quic_arrival(std::move(**next), admission);
}

// One source of the loop, as one branch of a pass.
struct CommandInput {
    std::optional<Endpoint> endpoint;  // nothing: the queue has closed
};
struct QuicInput {
    std::optional<Incoming> connection;  // nothing: the endpoint has closed
};
struct TcpInput {
    tcp::socket stream;
};
struct ReceiverGone {};
using LoopInput = std::variant<std::monostate, CommandInput, QuicInput, TcpInput, ReceiverGone>;

asio::awaitable<LoopInput> next_command(std::shared_ptr<CommandQueue> commands) {
    auto endpoint = co_await commands->receive();
    LoopInput input = CommandInput{std::move(endpoint)};
    co_return input;
}

asio::awaitable<LoopInput> next_quic(Endpoint endpoint) {
    auto accepted = co_await endpoint.accept_incoming();
    QuicInput quic;
    if (accepted) quic.connection.emplace(std::move(*accepted));
    LoopInput input = std::move(quic);
    co_return input;
}

// Accept errors are dropped here and the listener goes on; after one that
// may repeat at once (no file descriptors left, say) it rests briefly
// rather than spin.
asio::awaitable<LoopInput> next_tcp(tcp::acceptor& listener) {
    for (;;) {
        auto [error, stream] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (!error) {
            LoopInput input = TcpInput{std::move(stream)};
            co_return input;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, tcp_accept_error_pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<LoopInput> next_receiver_gone(AgentEventSender events) {
    co_await events.receiver_gone();
    co_return LoopInput{ReceiverGone{}};
}

// A branch that is off: it waits until the pass is over.
asio::awaitable<LoopInput> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return LoopInput{};
}

}  // namespace

asio::awaitable<void> agent_accept_loop(Agent agent, AgentEventSender events) {
    // The queue closes once the host service's handles are gone.
    agent.command_sender.reset();
    auto executor = co_await asio::this_coro::executor;
    Admission admission{agent.setup, agent.shared, agent.session_flag, agent.admission_permits, events,
                        executor};
    bool commands_open = true;
    bool quic_open = agent.endpoint.has_value();
    std::minstd_rand random(std::random_device{}());

    for (bool running = true; running;) {
        // Every branch reports what it got, the losers of the race included,
        // so an arrival that completes together with another is not lost.
        using Op = decltype(asio::co_spawn(executor, never(), asio::deferred));
        std::vector<Op> ops;
        ops.push_back(asio::co_spawn(executor, commands_open ? next_command(agent.commands) : never(),
                                     asio::deferred));
        ops.push_back(asio::co_spawn(executor, quic_open ? next_quic(*agent.endpoint) : never(), asio::deferred));
        ops.push_back(asio::co_spawn(executor, agent.tcp_listener ? next_tcp(*agent.tcp_listener) : never(),
                                     asio::deferred));
        ops.push_back(asio::co_spawn(executor, next_receiver_gone(events), asio::deferred));
        auto [order, errors, inputs] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                           .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;

        // No branch comes first by rule: the pass starts at a random one.
        const std::size_t first = random() % inputs.size();
        for (std::size_t k = 0; k < inputs.size() && running; ++k) {
            const std::size_t i = (first + k) % inputs.size();
            if (errors[i]) continue;
            auto& input = inputs[i];
            if (std::holds_alternative<ReceiverGone>(input)) {
                running = false;
            } else if (auto* command = std::get_if<CommandInput>(&input)) {
                if (!command->endpoint)
                    commands_open = false;
                else
                    spawn_task(executor, accept_handed_endpoint(std::move(*command->endpoint), admission));
            } else if (auto* quic = std::get_if<QuicInput>(&input)) {
                if (!quic->connection)
                    quic_open = false;
                else
                    co_await accept_quic_arrival(std::move(*quic->connection), admission);
            } else if (auto* accepted = std::get_if<TcpInput>(&input)) {
                co_await accept_tcp_arrival(std::move(accepted->stream), admission);
            }
        }
    }
    // Handles fail from now on; endpoints still queued are dropped.
    agent.commands->discard();
    // The endpoint lives on while sessions on it run; nobody would serve a
    // connection it took from now on.
    if (agent.endpoint) agent.endpoint->stop_accepting();
}

// ---------------------------------------------------------------------------

std::optional<AgentHandle> agent_handle(const Agent& agent) {
    if (!agent.quic_server_settings || !agent.command_sender) return std::nullopt;
    return AgentHandle{*agent.quic_server_settings, *agent.command_sender};
}

std::expected<void, std::string> hand_over_socket(const AgentHandle& handle, NatSocketPtr socket) {
    if (handle.commands.queue().is_closed()) return std::unexpected(std::string("the agent has stopped"));
    auto endpoint = server_endpoint(std::move(socket), handle.settings);
    if (!endpoint) return std::unexpected(endpoint.error().display());
    if (!handle.commands.queue().try_send(std::move(*endpoint)))
        return std::unexpected(std::string("the agent has stopped"));
    return {};
}

}  // namespace bv::lan
