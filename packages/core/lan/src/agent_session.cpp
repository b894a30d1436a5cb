#include <bv/lan/agent.hpp>
#include <bv/lan/agent_session.hpp>

#include <bv/crypto/device_cert.hpp>
#include <bv/runtime/first_of.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/peer_text.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/session_pump.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace bv::lan {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using session::ActionList;
using session::AgentHandshake;
using session::EnvelopeBody;
using session::Instant;

std::optional<ControllerPeer> check_peer(const AgentSetup& setup, const std::optional<Bytes>& certificate,
                                         bool refuse_all) {
    if (!certificate) return std::nullopt;
    auto key = crypto::verify_device_cert(*certificate, session::unix_now());
    if (!key) return std::nullopt;
    ControllerPeer peer;
    peer.certificate = *certificate;
    peer.identity_key = *key;
    const auto& trust = setup.trust_store;
    peer.known = trust && trust->is_known(*key);
    peer.refused = refuse_all || (trust && trust->is_refused(*key));
    return peer;
}

session::HandshakeRole wrap_agent_handshake(AgentHandshakeHolder holder) {
    auto held = std::make_shared<AgentHandshakeHolder>(std::move(holder));
    const auto checked = [](const AgentHandshakeHolder& h, ActionList actions) {
        return session::check_agent_actions(*h.machine, std::move(actions), h.slot, h.flag, *h.summary);
    };
    session::HandshakeRole role;
    role.message_step = [held, checked](const std::optional<EnvelopeBody>& body, Instant now) {
        return checked(*held, session::step_agent_handshake(*held->machine, body, now));
    };
    role.timeout_step = [held, checked](Instant now) {
        return checked(*held, session::agent_handshake_timeout(*held->machine, now));
    };
    role.prompt_answer = [held, checked](bool yes) {
        return checked(*held, session::answer_agent_prompt(*held->machine, yes));
    };
    role.first_message_check = [held] { return !session::slot_taken(held->flag); };
    return role;
}

session::PromptAnswer ask_person(const PromptContext& context) {
    const session::PeerSummary summary =
        context.summary ? context.summary->get().value_or(session::PeerSummary{}) : session::PeerSummary{};
    PromptRequest request;
    request.name = session::sanitize_peer_text(summary.name);
    if (summary.account) request.account = session::sanitize_peer_text(*summary.account);
    request.address = context.address;
    request.key = context.key;
    request.permissions = summary.permissions;
    request.known = context.known;
    return context.prompt(request);
}

session::PromptHook prompt_call(PromptContext context) {
    // Without the host's prompt the driver answers every question with no.
    if (!context.prompt) return {};
    return [context = std::move(context)] { return ask_person(context); };
}

namespace {

// What is left until the admission deadline, at most `limit`.
Clock::duration left_until(Instant deadline, Clock::duration limit) {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    return std::min(left, limit);
}

AgentEvent ended(const SocketAddress& address, std::uint32_t code, Transport transport) {
    return AgentEvent{AgentEvent::Ended{address, code, transport}};
}

// Sends the final event of an admission task, if it has one.
asio::awaitable<void> report(const AgentEventSender& events, std::optional<AgentEvent> event) {
    if (event) co_await events.send(std::move(*event));
}

// The driver outcomes are variants; a time limit around them needs them
// wrapped so the race's result does not flatten them.
struct QuicRun {
    std::optional<session::QuicOutcome> outcome;
};
struct TcpRun {
    std::optional<session::TcpOutcome> outcome;
};

asio::awaitable<QuicRun> drive_quic(session::quic::Connection connection, session::quic::BiStream control,
                                    session::HandshakeRole role, session::PromptHook hook) {
    auto outcome = co_await session::handshake_quic(std::move(connection), std::move(control.send),
                                                    std::move(control.recv), std::move(role), {}, std::move(hook));
    QuicRun run{std::move(outcome)};
    co_return run;
}

asio::awaitable<TcpRun> drive_tcp(session::Socket stream, session::SharedTls tls, Bytes leftover,
                                  session::HandshakeRole role, session::PromptHook hook) {
    auto outcome = co_await session::handshake_tcp(std::move(stream), std::move(tls), std::move(leftover),
                                                   std::move(role), {}, std::move(hook));
    TcpRun run{std::move(outcome)};
    co_return run;
}

// The machine with its first step deadline, and the driver's view of it.
struct PreparedHandshake {
    session::HandshakeRole role;
    session::PromptHook hook;
    session::SessionSlot slot;
    std::shared_ptr<session::SharedPeerSummary> summary;
    crypto::PublicKey key{};
};

PreparedHandshake prepare_handshake(const AgentSetup& setup, AgentLive live, ControllerPeer peer,
                                    std::uint16_t version, session::Exporter exporter,
                                    const session::SlotFlag& flag, const SocketAddress& address) {
    const auto key = peer.identity_key;
    const bool known = peer.known;
    auto machine = std::make_shared<AgentHandshake>(session::new_agent_handshake(
        std::move(live.config), std::move(live.password_records), setup.lockout, std::move(peer),
        setup.tls_identity->certificate, version, std::move(exporter), Clock::now()));
    if (std::holds_alternative<AgentHandshake::AwaitHello>(machine->state))
        machine->step_deadline = Clock::now() + session::step_time_limit;
    PreparedHandshake prepared;
    prepared.slot = session::new_session_slot(flag);
    prepared.summary = std::make_shared<session::SharedPeerSummary>();
    prepared.role = wrap_agent_handshake({machine, prepared.slot, flag, prepared.summary});
    prepared.hook = prompt_call({address, prepared.summary, setup.prompt, key, known});
    prepared.key = key;
    return prepared;
}

// The trusted list is written with two fsyncs: on the blocking pool.
asio::awaitable<void> remember_controller(const AgentSetup& setup, const crypto::PublicKey& key) {
    if (!setup.trust_store) co_return;
    auto remember = [store = setup.trust_store, key] { store->remember(key); };
    co_await runtime::run_blocking(std::move(remember));
}

AgentEvent admit(PreparedHandshake& prepared, session::DirectSession session, const SocketAddress& address,
                 std::uint32_t permissions) {
    auto admitted = std::unique_ptr<AdmittedSession>(new AdmittedSession{
        prepared.summary->get().value_or(session::PeerSummary{}), std::move(session), address, prepared.slot,
        prepared.key, permissions});
    return AgentEvent{AgentEvent::Admitted{std::move(admitted)}};
}

// The transport handshake `op`, within its time limit and while no
// newcomer takes the admission place over; nothing when either ends it.
// Once it is done the place is kept.
template <typename T>
asio::awaitable<std::optional<T>> transport_handshake(AdmissionPermit& permit, Instant deadline,
                                                      asio::awaitable<T> op) {
    auto raced = co_await runtime::with_timeout(left_until(deadline, transport_handshake_limit),
                                                runtime::first_of(std::move(op), permit.taken_over()));
    if (!raced || raced->index() != 0) co_return std::nullopt;
    permit.established();
    co_return std::get<0>(std::move(*raced));
}

// The QUIC admission up to its final event.
asio::awaitable<AgentEvent> admit_quic(session::quic::Incoming incoming, AdmissionPermit& permit,
                                       const AgentSetup& setup, const AgentShared& shared,
                                       const session::SlotFlag& session_flag) {
    const Instant deadline = Clock::now() + setup.admission_timeout;
    const SocketAddress address = session::unmap_v4_address(incoming.remote_address());
    // A handshake that failed or did not complete leaves nothing to close.
    auto established = co_await transport_handshake(permit, deadline, incoming.established());
    if (!established || !*established) co_return ended(address, 1, Transport::Quic);
    session::quic::Connection connection = std::move(**established);
    const auto close = [&](std::uint32_t code) {
        connection.close(code, "");
        return ended(address, code, Transport::Quic);
    };

    auto version = session::quic_alpn_version(connection, 1);
    if (!version) co_return close(2);
    auto live = agent_config_snapshot(shared);
    auto peer = check_peer(setup, session::quic_peer_certificate(connection), live.refuse_all);
    if (!peer) co_return close(1);
    auto prepared = prepare_handshake(setup, std::move(live), std::move(*peer), *version,
                                      session::box_quic_connection(connection), session_flag, address);

    auto control =
        co_await runtime::with_timeout(left_until(deadline, control_stream_open_limit), connection.accept_bi());
    if (!control || !*control) co_return close(1);

    auto driver = drive_quic(connection, std::move(**control), std::move(prepared.role), std::move(prepared.hook));
    auto finished = co_await runtime::with_timeout(left_until(deadline, setup.admission_timeout), std::move(driver));
    if (!finished) co_return close(1);
    auto& outcome = *finished->outcome;
    // The driver has closed the connection with its code.
    if (const auto* end = std::get_if<session::QuicEnded>(&outcome))
        co_return ended(address, end->code, Transport::Quic);
    auto& handover = std::get<session::QuicHandover>(outcome);
    if (!session::holds_session_slot(prepared.slot)) co_return close(1);
    const auto permissions = handover.permissions;
    co_await remember_controller(setup, prepared.key);
    auto executor = co_await asio::this_coro::executor;
    co_return admit(prepared, session::DirectSession::from_quic(std::move(handover), executor), address, permissions);
}

// The TCP admission up to its final event; nothing when the TLS settings
// cannot be built.
asio::awaitable<std::optional<AgentEvent>> admit_tcp(session::Socket stream, SocketAddress address,
                                                     AdmissionPermit& permit, const AgentSetup& setup,
                                                     const AgentShared& shared,
                                                     const session::SlotFlag& session_flag) {
    const Instant deadline = Clock::now() + setup.admission_timeout;
    const auto end_with = [&](std::uint32_t code) { return std::optional(ended(address, code, Transport::Tcp)); };

    boost::system::error_code ignored;
    stream.set_option(asio::ip::tcp::no_delay(true), ignored);

    auto config = crypto::server_tls_config(*setup.tls_identity, crypto::new_device_cert_verifier());
    if (!config) co_return std::nullopt;
    auto built = crypto::build_server_tls(std::move(*config));
    if (!built) co_return std::nullopt;
    const session::SharedTls tls = std::move(*built);

    auto handshake = co_await transport_handshake(permit, deadline, session::drive_tls_handshake(stream, tls));
    if (!handshake || !*handshake) co_return end_with(1);
    Bytes leftover = std::move(**handshake);

    auto version = session::tcp_alpn_version(tls, 1);
    if (!version) {
        co_await session::close_tcp(stream, tls);
        co_return end_with(2);
    }
    auto live = agent_config_snapshot(shared);
    auto peer = check_peer(setup, session::tcp_peer_certificate(tls), live.refuse_all);
    if (!peer) {
        co_await session::close_tcp(stream, tls);
        co_return end_with(1);
    }
    auto prepared = prepare_handshake(setup, std::move(live), std::move(*peer), *version,
                                      session::box_tls_connection(tls), session_flag, address);

    auto driver = drive_tcp(std::move(stream), tls, std::move(leftover), std::move(prepared.role),
                            std::move(prepared.hook));
    auto finished = co_await runtime::with_timeout(left_until(deadline, setup.admission_timeout), std::move(driver));
    // Past the deadline the stream went with the cancelled driver, without
    // close_notify.
    if (!finished) co_return end_with(1);
    auto& outcome = *finished->outcome;
    if (const auto* end = std::get_if<session::TcpEnded>(&outcome)) co_return end_with(end->code);
    auto& handover = std::get<session::TcpHandover>(outcome);
    // Dropping the hand-over drops the stream.
    if (!session::holds_session_slot(prepared.slot)) co_return end_with(1);
    const auto permissions = handover.permissions;
    co_await remember_controller(setup, prepared.key);
    auto pump = std::make_unique<session::SessionPump>(session::start_tcp_pump(std::move(handover)));
    co_return admit(prepared, session::DirectSession::from_tcp(std::move(pump)), address, permissions);
}

}  // namespace

asio::awaitable<void> run_agent_session(session::quic::Incoming connection, std::shared_ptr<const AgentSetup> setup,
                                        std::shared_ptr<AgentShared> shared, session::SlotFlag session_flag,
                                        AgentEventSender events, AdmissionPermit permit) {
    // The permit is held until this task ends, whatever the outcome.
    AdmissionPermit held = std::move(permit);
    auto admission = admit_quic(std::move(connection), held, *setup, *shared, session_flag);
    auto event = co_await std::move(admission);
    co_await report(events, std::move(event));
}

asio::awaitable<void> run_agent_tcp_session(session::Socket stream, SocketAddress address,
                                            std::shared_ptr<const AgentSetup> setup,
                                            std::shared_ptr<AgentShared> shared, session::SlotFlag session_flag,
                                            AgentEventSender events, AdmissionPermit permit) {
    AdmissionPermit held = std::move(permit);
    auto admission = admit_tcp(std::move(stream), address, held, *setup, *shared, session_flag);
    auto event = co_await std::move(admission);
    co_await report(events, std::move(event));
}

}  // namespace bv::lan
