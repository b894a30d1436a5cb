#include <bv/lan/controller_start.hpp>

#include <bv/crypto/tls.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/runtime/runtime.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/quic_control.hpp>
#include <bv/session/session_pump.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace bv::lan {

namespace asio = boost::asio;
using boost::asio::awaitable;
using session::ErrorCode;

namespace {

constexpr std::uint16_t lowest_version = 1;

using GrantAnswer = std::optional<crypto::Signed>;

// Runs the grant source as a task of its own, so that a source which does
// not stop when asked is simply no longer awaited after the limit.
awaitable<void> ask_grant_source(GrantSource source, crypto::PublicKey key, crypto::BindingValue binding,
                                 std::uint32_t partner_id, runtime::OneShot<GrantAnswer>::Sender sender) {
    auto answer = co_await source(key, binding, partner_id);
    sender.send(std::move(answer));
}

awaitable<GrantAnswer> fetch_grant(const DirectRequest& request, const crypto::BindingValue& binding) {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = runtime::OneShot<GrantAnswer>::make(executor);
    auto task = ask_grant_source(request.grant_source, request.identity->identity.public_key(), binding,
                                 request.settings.target_partner_id, std::move(sender));
    asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
    auto answer = co_await runtime::with_timeout(request.grant_limit, receiver.receive());
    if (!answer || !*answer) co_return std::nullopt;
    co_return std::move(**answer);
}

DirectOutcome failed_outcome(std::uint32_t code, Transport transport) {
    DirectOutcome outcome;
    outcome.kind = DirectOutcome::Kind::Failed;
    outcome.value = code;
    outcome.transport = transport;
    return outcome;
}

// The machine with its first list, and what the outcome reports of the
// start once the driver has run.
struct Started {
    std::shared_ptr<session::ControllerHandshake> machine;
    session::ActionList actions;
    session::PinCheck trust;
    crypto::PublicKey agent_key{};
};

std::expected<Started, DirectConnectError> begin_now(const DirectRequest& request,
                                                     std::optional<Bytes> agent_certificate, PreparedHello hello,
                                                     std::uint16_t version, session::Exporter exporter) {
    session::ControllerStartInput input;
    input.agent_certificate = std::move(agent_certificate);
    input.target_address = request.target_address;
    input.settings = std::move(hello.settings);
    input.session_id = std::move(hello.session_id);
    input.password = request.password;
    input.accepted_identity = request.accepted_identity;
    input.pins = request.pins;
    input.binding = request.binding;
    input.controller_certificate = request.identity->certificate;
    input.protocol_version = version;
    input.exporter = std::move(exporter);
    input.stretch_elsewhere = session::blocking_pool_starter();
    auto begun =
        session::begin_controller_handshake(std::move(input), std::chrono::steady_clock::now(), session::unix_now());
    if (!begun) return std::unexpected(begun.error());
    auto machine = std::make_shared<session::ControllerHandshake>(std::move(begun->machine));
    session::PinCheck trust{begun->trust, machine->pin_seen};
    return Started{std::move(machine), std::move(begun->actions), trust, begun->agent_identity};
}

// The start reads the pin store under its file lock: on the blocking pool.
awaitable<std::expected<Started, DirectConnectError>> begin(const DirectRequest& request,
                                                            std::optional<Bytes> agent_certificate,
                                                            PreparedHello hello, std::uint16_t version,
                                                            session::Exporter exporter) {
    auto start = [&request, certificate = std::move(agent_certificate), hello = std::move(hello), version,
                  exporter = std::move(exporter)]() mutable {
        return begin_now(request, std::move(certificate), std::move(hello), version, std::move(exporter));
    };
    co_return co_await runtime::run_blocking(std::move(start));
}

DirectOutcome ended_outcome(std::uint32_t code, session::ActionList actions, const Started& started,
                            Transport transport) {
    auto outcome = failed_outcome(code, transport);
    outcome.actions = std::move(actions);
    outcome.agent_key = started.agent_key;
    outcome.trust = started.trust;
    return outcome;
}

DirectOutcome opened_outcome(std::uint32_t permissions, session::ActionList actions, const Started& started,
                             const session::SharedPeerSummary& summary, session::DirectSession direct,
                             Transport transport) {
    DirectOutcome outcome;
    outcome.kind = DirectOutcome::Kind::Opened;
    outcome.value = permissions;
    outcome.actions = std::move(actions);
    outcome.peer = summary.get().value_or(session::PeerSummary{});
    outcome.session.emplace(std::move(direct));
    outcome.transport = transport;
    outcome.agent_key = started.agent_key;
    outcome.trust = started.trust;
    return outcome;
}

}  // namespace

std::optional<crypto::BindingValue> compute_auth_binding(const session::Exporter& exporter,
                                                         std::uint32_t target_partner_id, ByteView session_id,
                                                         ByteView agent_certificate,
                                                         ByteView controller_certificate) {
    return session::compute_channel_binding(exporter, target_partner_id, session_id, agent_certificate,
                                            controller_certificate);
}

awaitable<std::expected<PreparedHello, DirectConnectError>> prepare_hello(
    const DirectRequest& request, const session::Exporter& exporter, const std::optional<Bytes>& agent_certificate) {
    PreparedHello hello;
    hello.session_id = Bytes(16, 0);
    // The provider's generator aborts the process rather than fail, so the
    // "no randomness" error of this step cannot arise here.
    crypto::tls_provider()->random(hello.session_id);
    hello.settings = request.settings;

    const auto partner_id = request.settings.target_partner_id;
    // A grant is only asked for an agent that shows the key its binding
    // names; any other is refused before the Hello goes out.
    const bool bound_key = !request.binding || (agent_certificate && [&] {
        auto key = crypto::verify_device_cert(*agent_certificate, session::unix_now());
        return key && *key == request.binding->identity_key;
    }());
    if (partner_id != 0 && agent_certificate && request.grant_source && bound_key) {
        auto binding = compute_auth_binding(exporter, partner_id, hello.session_id, *agent_certificate,
                                            request.identity->certificate);
        // Without a binding value the source is not asked and the preset
        // grant stays; otherwise its answer (or its silence) replaces it.
        if (binding) hello.settings.grant = co_await fetch_grant(request, *binding);
    }
    co_return hello;
}

session::HandshakeRole controller_role(std::shared_ptr<session::ControllerHandshake> machine,
                                       std::shared_ptr<session::SharedPeerSummary> summary) {
    session::HandshakeRole role;
    role.message_step = [machine, summary](const std::optional<session::EnvelopeBody>& body, session::Instant now) {
        return session::feed_controller_handshake(*machine, body, now, *summary);
    };
    role.timeout_step = [machine, summary](session::Instant now) {
        return session::feed_controller_timeout(*machine, now, *summary);
    };
    role.prompt_answer = [](bool) { return session::ActionList{}; };
    return role;
}

awaitable<DirectResult> connect_quic(const DirectRequest& request, session::quic::Connection connection) {
    auto version = session::quic_alpn_version(connection, lowest_version);
    if (!version) {
        connection.close(static_cast<std::uint64_t>(ErrorCode::Version), "");
        co_return failed_outcome(static_cast<std::uint32_t>(ErrorCode::Version), Transport::Quic);
    }
    auto certificate = session::quic_peer_certificate(connection);
    auto exporter = session::box_quic_connection(connection);
    auto hello = co_await prepare_hello(request, exporter, certificate);
    if (!hello) {
        connection.close(0, "");
        co_return std::unexpected(hello.error());
    }
    auto starting = begin(request, std::move(certificate), std::move(*hello), *version, std::move(exporter));
    auto started = co_await std::move(starting);
    if (!started) {
        connection.close(0, "");
        co_return std::unexpected(started.error());
    }
    auto summary = std::make_shared<session::SharedPeerSummary>();

    auto opening = co_await runtime::with_timeout(control_stream_limit, connection.open_bi());
    if (!opening) {
        connection.close(static_cast<std::uint64_t>(ErrorCode::Protocol), "");
        co_return failed_outcome(static_cast<std::uint32_t>(ErrorCode::Protocol), Transport::Quic);
    }
    if (!*opening)
        co_return std::unexpected(DirectConnectError{DirectConnectError::Connect{"QUIC: " + opening->error().display()}});
    auto control = std::move(**opening);

    auto role = controller_role(started->machine, summary);
    auto driving = session::handshake_quic(connection, std::move(control.send), std::move(control.recv),
                                           std::move(role), std::move(started->actions));
    auto outcome = co_await std::move(driving);
    if (auto* ended = std::get_if<session::QuicEnded>(&outcome))
        co_return ended_outcome(ended->code, std::move(ended->actions), *started, Transport::Quic);

    auto& handover = std::get<session::QuicHandover>(outcome);
    const auto permissions = handover.permissions;
    auto actions = std::move(handover.actions);
    auto executor = co_await asio::this_coro::executor;
    auto direct = session::DirectSession::from_quic(std::move(handover), executor);
    co_return opened_outcome(permissions, std::move(actions), *started, *summary, std::move(direct), Transport::Quic);
}

awaitable<DirectResult> connect_tcp(const DirectRequest& request, session::Socket socket, session::SharedTls tls,
                                    Bytes leftover) {
    auto version = session::tcp_alpn_version(tls, lowest_version);
    if (!version) {
        co_await session::close_tcp(socket, tls);
        co_return failed_outcome(static_cast<std::uint32_t>(ErrorCode::Version), Transport::Tcp);
    }
    auto certificate = session::tcp_peer_certificate(tls);
    auto exporter = session::box_tls_connection(tls);
    auto hello = co_await prepare_hello(request, exporter, certificate);
    if (!hello) {
        co_await session::close_tcp(socket, tls);
        co_return std::unexpected(hello.error());
    }
    auto starting = begin(request, std::move(certificate), std::move(*hello), *version, std::move(exporter));
    auto started = co_await std::move(starting);
    if (!started) {
        co_await session::close_tcp(socket, tls);
        co_return std::unexpected(started.error());
    }
    auto summary = std::make_shared<session::SharedPeerSummary>();

    auto role = controller_role(started->machine, summary);
    auto driving = session::handshake_tcp(std::move(socket), std::move(tls), std::move(leftover), std::move(role),
                                          std::move(started->actions));
    auto outcome = co_await std::move(driving);
    if (auto* ended = std::get_if<session::TcpEnded>(&outcome))
        co_return ended_outcome(ended->code, std::move(ended->actions), *started, Transport::Tcp);

    auto& handover = std::get<session::TcpHandover>(outcome);
    const auto permissions = handover.permissions;
    auto actions = std::move(handover.actions);
    auto pump = std::make_unique<session::SessionPump>(session::start_tcp_pump(std::move(handover)));
    auto direct = session::DirectSession::from_tcp(std::move(pump));
    co_return opened_outcome(permissions, std::move(actions), *started, *summary, std::move(direct), Transport::Tcp);
}

}  // namespace bv::lan
