/*
 * Runs the controller's side of the handshake as a state machine that does no network I/O itself:
 * each step takes a decoded message and returns the actions to carry out. The start verifies the
 * agent's certificate, weighs its key against the stored pin and the server's binding, and only
 * then builds the Hello. From there the path is HelloAck, then either a grant or a password
 * exchange, then AuthResult, which opens the session and stores the pin. A step sets a new
 * deadline, which the timeout function checks. The feed functions wrap both and publish the
 * agent's summary when the session opens.
 */
#include <bv/crypto/device_cert.hpp>
#include <bv/session/controller_handshake.hpp>

#include <algorithm>
#include <limits>

namespace bv::session {
namespace {

namespace a = action;
using State = ControllerHandshake;

std::uint32_t code(ErrorCode c) { return static_cast<std::uint32_t>(c); }

// The state becomes Done before the actions are returned, so later messages and timeouts produce
// nothing more. The returned list tells the peer first and then fails locally with the same code.
ActionList fail(ControllerHandshake& m, ErrorCode c) {
    m.state = State::Done{};
    return fail_session(c);
}

std::size_t scalar_count(const std::string& text) { return base::utf8_scalar_count(text).value_or(0); }

// Allows at most 64 entries of 1 to 64 bytes each, and an empty list passes. The agent's name is
// limited differently, by Unicode scalar values and not by bytes.
bool capabilities_ok(const std::vector<std::string>& caps) {
    return caps.size() <= 64 &&
           std::ranges::all_of(caps, [](const std::string& c) { return !c.empty() && c.size() <= 64; });
}

// Compares before adding, so the sum cannot wrap. An expiry 10 below the maximum plus 86400 stays
// at the maximum; wrapped, it would be a small number and the binding would look long expired.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Called only once the agent's choice of method and its partner id have passed, so a rejected
// HelloAck leaves no name or capabilities behind.
void keep_agent(ControllerHandshake& m, const HelloAck& ack) {
    m.agent_name = ack.agent_name;
    m.agent_capabilities = ack.capabilities;
}

ActionList on_hello_ack(ControllerHandshake& m, const HelloAck& ack) {
    if (std::holds_alternative<std::monostate>(ack.result) || scalar_count(ack.agent_name) > 64 ||
        !capabilities_ok(ack.capabilities))
        return fail(m, ErrorCode::Protocol);
    if (auto* refusal = std::get_if<Refusal>(&ack.result)) {
        m.state = State::Done{};
        // The refusal's reason is the peer's number, so it is clamped before it reaches the
        // actions. No ErrorMessage goes back, because the agent itself ended the attempt.
        auto reason = static_cast<std::uint32_t>(clamp_error_code(refusal->reason));
        return {a::Refused{refusal->retry_after, reason}, a::Fail{reason}};
    }
    auto method = std::get<std::uint32_t>(ack.result);
    if (method == static_cast<std::uint32_t>(AuthMethod::Grant)) {
        // The Hello offers Grant only when a grant is present, so an agent that picks it without
        // one breaks the protocol.
        if (!m.settings.grant) return fail(m, ErrorCode::Protocol);
        if (ack.agent_partner_id != m.settings.target_partner_id) return fail(m, ErrorCode::Identity);
        keep_agent(m, ack);
        m.state = State::AwaitResult{};
        return {a::Send{AuthGrant{*m.settings.grant}}};
    }
    if (method != static_cast<std::uint32_t>(AuthMethod::Password)) return fail(m, ErrorCode::Protocol);
    // The Hello offers Password next to a grant even if no password is held. When the agent then
    // picks it, this attempt ends, the agent is told, and PasswordNeeded comes before Fail in the
    // list. Without a grant, an empty password goes on to the login.
    if (m.password.empty() && m.settings.grant) {
        m.state = State::Done{};
        return {a::Send{ErrorMessage{code(ErrorCode::AuthFailed)}}, a::PasswordNeeded{},
                a::Fail{code(ErrorCode::AuthFailed)}};
    }
    if (ack.agent_partner_id != m.settings.target_partner_id) return fail(m, ErrorCode::Identity);
    auto binding = compute_channel_binding(m.exporter, ack.agent_partner_id, m.session_id, m.agent_certificate,
                                           m.controller_certificate);
    // No binding results when the exporter is missing or the session id is not 16 bytes long. The
    // login must not start then, as on_password_response needs the binding to finish it.
    if (!binding) return fail(m, ErrorCode::Protocol);
    auto login = crypto::opaque_client_start(m.password.view());
    if (!login) return fail(m, ErrorCode::Protocol);
    keep_agent(m, ack);
    AuthPasswordStart start;
    start.ke1_random.assign(login->ke1_random.begin(), login->ke1_random.end());
    start.ke1_preset.assign(login->ke1_preset.begin(), login->ke1_preset.end());
    // The pending login and the binding live in the state itself, so leaving the state drops them
    // both.
    m.state = State::AwaitPasswordResponse{*binding, std::move(login->pending)};
    return {a::Send{std::move(start)}};
}

// Takes the state by value because finishing consumes the pending login, so one login can answer
// only one response. The result has two levels: an outer error is a protocol failure, while an
// empty inner value means the exchange gave no proof to send.
ActionList on_password_response(ControllerHandshake& m, State::AwaitPasswordResponse state,
                                const AuthPasswordResponse& response) {
    auto finish = crypto::opaque_client_finish(std::move(*state.login), m.password.view(), response.ke2_random,
                                               response.ke2_preset, m.agent_identity, state.binding,
                                               m.stretch_elsewhere);
    state.login.reset();
    if (!finish) return fail(m, ErrorCode::Protocol);
    AuthPasswordFinish message;
    // Without a proof the message still goes out, with record 0 and an empty ke3. The machine then
    // waits for the agent's AuthResult as it does after a real one, so the verdict comes from the
    // agent.
    if (*finish) {
        message.record = (*finish)->slot;
        message.ke3.assign((*finish)->ke3.begin(), (*finish)->ke3.end());
    }
    m.state = State::AwaitResult{};
    return {a::Send{std::move(message)}};
}

// Pins the agent unless the store changed since the check: another window or
// process decided meanwhile, and its decision must not be overwritten.
std::optional<crypto::PinError> update_pin(const ControllerHandshake& m) {
    if (!m.pins) return std::nullopt;
    auto result = crypto::update_pins(*m.pins, [&](crypto::PinMap& pins) -> crypto::PinResult<void> {
        auto it = pins.find(m.pin_key);
        // Unchanged means absent both then and now, or present with the same key both times. If
        // the check saw no pin and one exists now, or it saw K1 and the store holds K2, the update
        // is refused, even where the new pin equals the agent's key.
        bool unchanged = it == pins.end() ? !m.pin_seen : (m.pin_seen && *m.pin_seen == it->second);
        if (!unchanged) return std::unexpected(crypto::PinError::pin_changed());
        pins[m.pin_key] = m.agent_identity;
        return {};
    });
    if (!result) return result.error();
    return std::nullopt;
}

ActionList on_result(ControllerHandshake& m, State::AwaitResult state, const AuthResult& result) {
    // The status is the peer's number; a value outside the handled cases reaches default and fails
    // as a protocol error. Asking and WrongPassword are valid only before the agent has asked its
    // user, Declined only afterwards, and Accepted at either point.
    switch (static_cast<AuthStatus>(result.status)) {
        case AuthStatus::Accepted: {
            m.state = State::Opened{};
            ActionList list;
            // The pin is written only now, after the agent has accepted. A failed write does not
            // stop the session: it becomes a Status placed ahead of Open.
            if (auto error = update_pin(m)) list.push_back(a::Status{error->display()});
            list.push_back(a::Open{result.permissions});
            return list;
        }
        case AuthStatus::Asking:
            if (state.asking) break;
            m.state = State::AwaitResult{true};
            return {a::Waiting{}};
        case AuthStatus::WrongPassword:
            if (state.asking) break;
            m.state = State::Done{};
            return {a::Fail{code(ErrorCode::AuthFailed)}};
        case AuthStatus::Declined:
            if (!state.asking) break;
            m.state = State::Done{};
            return {a::Fail{code(ErrorCode::Declined)}};
        default: break;
    }
    return fail(m, ErrorCode::Protocol);
}

}  // namespace

// A stored pin outranks the binding: it alone decides between Pinned and Changed, and the binding
// is looked at only when no pin exists. A store that cannot be read gives an error, not Unknown,
// so an unreadable pin is never taken for a missing one.
crypto::PinResult<PinCheck> check_pin(const crypto::PinStore& store, const crypto::PinKey& key,
                                      const PublicKey& agent_key, const std::optional<ServerBindingSummary>& binding,
                                      std::uint64_t now) {
    auto pin = crypto::read_pin(store, key);
    if (!pin) return std::unexpected(pin.error());
    if (*pin) return PinCheck{**pin == agent_key ? Trust::Pinned : Trust::Changed, *pin};
    auto* partner = std::get_if<crypto::PinKey::Partner>(&key.value);
    // Bound needs a key made from a partner id, so a connection by address gets Unknown at best
    // without a pin. The binding is still honoured for 86400 past its expiry: with expires_at 1000
    // it counts up to and including 87400.
    bool bound = binding && partner && partner->id == binding->partner_id && binding->device_kind == 1 &&
                 now <= saturating_add(binding->expires_at, 86400) && binding->identity_key == agent_key;
    return PinCheck{bound ? Trust::Bound : Trust::Unknown, std::nullopt};
}

std::expected<ControllerStart, DirectConnectError> begin_controller_handshake(ControllerStartInput in, Instant now,
                                                                             std::uint64_t now_unix) {
    if (!in.agent_certificate) return std::unexpected(DirectConnectError{DirectConnectError::BadCertificate{}});
    auto agent_key = crypto::verify_device_cert(*in.agent_certificate, now_unix);
    if (!agent_key) return std::unexpected(DirectConnectError{DirectConnectError::BadCertificate{}});

    // A target id of 0 means connecting by address. Pins are kept per key, so one computer reached
    // by id and by address has two separate pins.
    auto pin_key = in.settings.target_partner_id != 0 ? crypto::PinKey::partner(in.settings.target_partner_id)
                                                      : crypto::PinKey::address(in.target_address);
    PinCheck check;
    if (in.pins) {
        auto checked = check_pin(*in.pins, pin_key, *agent_key, in.binding, now_unix);
        if (!checked)
            return std::unexpected(DirectConnectError{DirectConnectError::PinStoreFailed{checked.error().display()}});
        check = *checked;
    }
    if (check.trust == Trust::Changed) {
        // The acceptance covers one exact key. If the user accepted K2 and the agent now presents
        // K3, the attempt still ends with IdentityChanged. check.seen keeps the old pin, which
        // update_pin later compares with the store before replacing it.
        if (!in.accepted_identity || *in.accepted_identity != *agent_key)
            return std::unexpected(DirectConnectError{DirectConnectError::IdentityChanged{*check.seen, *agent_key}});
        check.trust = Trust::Unknown;  // the accepted key replaces the pin on success
    }
    // Nothing pinned yet, so the server's binding is the only word on which
    // key this computer has: another key ends the attempt before any
    // password or grant goes out, unless the user accepted that very key.
    const bool accepted = in.accepted_identity && *in.accepted_identity == *agent_key;
    if (check.trust == Trust::Unknown && !check.seen && in.binding && in.binding->identity_key != *agent_key &&
        !accepted)
        return std::unexpected(DirectConnectError{DirectConnectError::OtherKey{}});

    // The Hello copies its values from the input, so it has to be built before the settings and
    // the session id are moved into the machine below.
    Hello hello;
    hello.protocol_version = in.protocol_version;
    hello.session_id = in.session_id;
    hello.target_partner_id = in.settings.target_partner_id;
    hello.controller_binding = in.settings.controller_binding;
    hello.controller_name = in.settings.controller_name;
    hello.app_version = in.settings.app_version;
    hello.requested_permissions = in.settings.requested_permissions;
    if (in.settings.grant)
        hello.auth_methods = {static_cast<std::uint32_t>(AuthMethod::Grant), static_cast<std::uint32_t>(AuthMethod::Password)};
    else
        hello.auth_methods = {static_cast<std::uint32_t>(AuthMethod::Password)};
    hello.capabilities = in.settings.capabilities;

    ControllerStart start{.machine = {}, .actions = {a::Send{std::move(hello)}}, .trust = check.trust,
                          .agent_identity = *agent_key};
    auto& m = start.machine;
    m.settings = std::move(in.settings);
    m.password = std::move(in.password);
    m.session_id = std::move(in.session_id);
    m.agent_certificate = std::move(*in.agent_certificate);
    m.controller_certificate = std::move(in.controller_certificate);
    m.pin_key = std::move(pin_key);
    m.agent_identity = *agent_key;
    m.pin_seen = check.seen;
    m.trust = check.trust;
    m.pins = std::move(in.pins);
    m.exporter = std::move(in.exporter);
    m.stretch_elsewhere = std::move(in.stretch_elsewhere);
    m.step_deadline = now + step_time_limit;
    return start;
}

ActionList step_controller_handshake(ControllerHandshake& m, const std::optional<EnvelopeBody>& body, Instant now) {
    if (m.is_done()) return {};
    // The old state's data that the new state does not take over is dropped
    // here; a pending client login is wiped with it.
    State::State state = std::exchange(m.state, State::Done{});
    if (body) {
        // An ErrorMessage ends the machine in whatever state it arrives, even after the session
        // has opened. Nothing is sent in reply.
        if (auto* error = std::get_if<ErrorMessage>(&*body))
            return {a::Fail{static_cast<std::uint32_t>(clamp_error_code(error->code))}};
    }
    if (!body) return fail(m, ErrorCode::Protocol);

    ActionList list;
    // Once open, the machine only passes messages on. The state has to be put back because the
    // exchange above replaced it with Done.
    if (std::holds_alternative<State::Opened>(state)) {
        m.state = State::Opened{};
        list = {a::Deliver{*body}};
    } else if (std::holds_alternative<State::AwaitHelloAck>(state) && std::holds_alternative<HelloAck>(*body)) {
        list = on_hello_ack(m, std::get<HelloAck>(*body));
    } else if (auto* p = std::get_if<State::AwaitPasswordResponse>(&state)) {
        if (auto* response = std::get_if<AuthPasswordResponse>(&*body)) {
            // Locked can arrive in place of the password response, as the agent may refuse before
            // the exchange goes on. Any other status at this point is a protocol error.
            list = on_password_response(m, std::move(*p), *response);
        } else if (auto* result = std::get_if<AuthResult>(&*body);
                   result && result->status == static_cast<std::uint32_t>(AuthStatus::Locked)) {
            m.state = State::Done{};
            list = {a::Refused{result->retry_after, code(ErrorCode::Locked)}, a::Fail{code(ErrorCode::Locked)}};
        } else {
            list = fail(m, ErrorCode::Protocol);
        }
    } else if (auto* r = std::get_if<State::AwaitResult>(&state); r && std::holds_alternative<AuthResult>(*body)) {
        list = on_result(m, *r, std::get<AuthResult>(*body));
    } else {
        list = fail(m, ErrorCode::Protocol);
    }
    // Looks at the state after the step: while the agent's user is being asked, the longer-lived
    // asking_time_limit applies instead of the limit for a normal step.
    auto* waiting = std::get_if<State::AwaitResult>(&m.state);
    m.step_deadline = now + (waiting && waiting->asking ? asking_time_limit : step_time_limit);
    return list;
}

ActionList controller_handshake_timeout(ControllerHandshake& m, Instant now) {
    // The deadline itself counts as expired. Open and finished machines ignore it, although a step
    // sets it for them too.
    if (m.is_open() || m.is_done() || now < m.step_deadline) return {};
    return fail(m, ErrorCode::Protocol);
}

// Publishes before handing the actions back, so the summary is in place when the caller acts on
// Open. The name and capabilities were stored by keep_agent during the HelloAck step.
ActionList record_controller_open(const ControllerHandshake& m, ActionList actions, SharedPeerSummary& summary) {
    if (holds<action::Open>(actions))
        summary.publish(PeerSummary{m.agent_name, m.agent_capabilities, std::nullopt, 0});
    return actions;
}

ActionList feed_controller_handshake(ControllerHandshake& m, const std::optional<EnvelopeBody>& body, Instant now,
                                     SharedPeerSummary& summary) {
    return record_controller_open(m, step_controller_handshake(m, body, now), summary);
}

ActionList feed_controller_timeout(ControllerHandshake& m, Instant now, SharedPeerSummary& summary) {
    return record_controller_open(m, controller_handshake_timeout(m, now), summary);
}

}  // namespace bv::session
