#include <bv/session/agent_handshake.hpp>

#include <algorithm>
#include <limits>

namespace bv::session {
namespace {

using namespace std::chrono_literals;
namespace a = action;

std::uint32_t code(ErrorCode c) { return static_cast<std::uint32_t>(c); }

ActionList refuse(AgentHandshake& m, ErrorCode reason, std::uint64_t retry_after = 0) {
    m.state = AgentHandshake::Done{};
    HelloAck ack;
    ack.agent_partner_id = m.config.partner_id;
    ack.result = Refusal{code(reason), retry_after};
    return {a::Send{std::move(ack)}, a::Fail{code(reason)}};
}

ActionList fail(AgentHandshake& m, ErrorCode c) {
    m.state = AgentHandshake::Done{};
    return fail_session(c);
}

ActionList accept(AgentHandshake& m, ActionList list = {}) {
    m.state = AgentHandshake::Opened{};
    std::uint32_t p = m.granted_permissions();
    // Built in place: GCC 12 at -O3 warns falsely about moved-from variants.
    list.emplace_back(std::in_place_type<a::Send>, AuthResult{static_cast<std::uint32_t>(AuthStatus::Accepted), p, 0});
    list.emplace_back(std::in_place_type<a::Open>, p);
    return list;
}

ActionList ask_person(AgentHandshake& m, Instant now, ActionList list = {}) {
    m.state = AgentHandshake::Asking{now + prompt_time_limit};
    list.emplace_back(std::in_place_type<a::Send>, AuthResult{static_cast<std::uint32_t>(AuthStatus::Asking), 0, 0});
    list.emplace_back(std::in_place_type<a::Prompt>);
    return list;
}

ActionList decline(AgentHandshake& m) {
    m.state = AgentHandshake::Done{};
    return {a::Send{AuthResult{static_cast<std::uint32_t>(AuthStatus::Declined), 0, 0}},
            a::Fail{code(ErrorCode::Declined)}};
}

// Answered no earlier than one second after `since`, so wrong guesses stay slow.
ActionList wrong_password(AgentHandshake& m, Instant since) {
    m.state = AgentHandshake::Done{};
    return {a::SendAt{AuthResult{static_cast<std::uint32_t>(AuthStatus::WrongPassword), 0, 0}, since + 1s},
            a::Fail{code(ErrorCode::AuthFailed)}};
}

// The decoder has already refused invalid UTF-8.
std::size_t scalar_count(const std::string& text) { return base::utf8_scalar_count(text).value_or(0); }

bool capabilities_ok(const std::vector<std::string>& caps) {
    return caps.size() <= 64 &&
           std::ranges::all_of(caps, [](const std::string& c) { return !c.empty() && c.size() <= 64; });
}

bool contains(const std::vector<std::uint32_t>& methods, AuthMethod m) {
    return std::ranges::find(methods, static_cast<std::uint32_t>(m)) != methods.end();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

ActionList on_hello(AgentHandshake& m, const Hello& hello) {
    if (hello.protocol_version != m.protocol_version) return refuse(m, ErrorCode::Version);
    if (hello.session_id.size() != 16 || scalar_count(hello.controller_name) > 64 ||
        !capabilities_ok(hello.capabilities) || hello.auth_methods.empty())
        return fail(m, ErrorCode::Protocol);
    if (hello.target_partner_id != m.config.partner_id) return refuse(m, ErrorCode::Identity);

    std::optional<AuthMethod> method;
    if (m.config.grant && m.config.partner_id != 0 && contains(hello.auth_methods, AuthMethod::Grant))
        method = AuthMethod::Grant;
    else if (contains(hello.auth_methods, AuthMethod::Password))
        method = AuthMethod::Password;
    if (!method || m.peer.refused) return refuse(m, ErrorCode::Refused);

    auto record = crypto::peek_lockout(*m.lockout, agent_lockout_key(m.peer));
    if (!record) return refuse(m, ErrorCode::Unavailable);
    std::uint64_t wall = m.wall_clock();
    if (record->lock_end > wall) return refuse(m, ErrorCode::Locked, record->lock_end - wall);

    auto binding = compute_channel_binding(m.exporter, m.config.partner_id, hello.session_id,
                                           m.agent_certificate, m.peer.certificate);
    if (!binding) return fail(m, ErrorCode::Protocol);

    m.requested_permissions = hello.requested_permissions;
    m.controller_capabilities = hello.capabilities;
    m.controller_name = hello.controller_name;
    if (*method == AuthMethod::Grant)
        m.state = AgentHandshake::AwaitGrant{*binding, *m.config.grant};
    else
        m.state = AgentHandshake::AwaitPasswordStart{*binding};

    HelloAck ack;
    ack.agent_partner_id = m.config.partner_id;
    ack.agent_binding = m.config.agent_binding;
    ack.agent_name = m.config.agent_name;
    ack.result = static_cast<std::uint32_t>(*method);
    ack.capabilities = m.config.capabilities;
    return {a::Send{std::move(ack)}};
}

ActionList on_password_start(AgentHandshake& m, const BindingValue& binding, const AuthPasswordStart& start,
                             Instant now) {
    auto attempt = crypto::begin_attempt(*m.lockout, agent_lockout_key(m.peer), m.wall_clock());
    if (!attempt) {
        switch (attempt.error().kind) {
            case crypto::AttemptRefusal::Kind::LockedOut:
                m.state = AgentHandshake::Done{};
                return {a::Send{AuthResult{static_cast<std::uint32_t>(AuthStatus::Locked), 0, attempt.error().seconds}},
                        a::Fail{code(ErrorCode::Locked)}};
            case crypto::AttemptRefusal::Kind::InFlight: return fail(m, ErrorCode::Busy);
            case crypto::AttemptRefusal::Kind::StoreUnavailable: return fail(m, ErrorCode::Unavailable);
        }
    }
    // On failure the guard goes out of scope armed: a counted, failed attempt.
    auto login = crypto::opaque_server_start(*m.records, start.ke1_random, start.ke1_preset, binding);
    if (!login) return fail(m, ErrorCode::Protocol);

    AuthPasswordResponse response;
    response.ke2_random.assign(login->ke2_random.begin(), login->ke2_random.end());
    response.ke2_preset.assign(login->ke2_preset.begin(), login->ke2_preset.end());
    m.state = AgentHandshake::AwaitPasswordFinish{std::move(*attempt), std::move(login->pending), now};
    return {a::Send{std::move(response)}};
}

ActionList on_password_finish(AgentHandshake& m, AgentHandshake::AwaitPasswordFinish state,
                              const AuthPasswordFinish& finish, Instant now) {
    bool proved = false;
    if (finish.record == crypto::password_slot_random || finish.record == crypto::password_slot_preset) {
        auto slot = crypto::opaque_server_finish(std::move(*state.login), static_cast<std::uint8_t>(finish.record),
                                                 finish.ke3);
        proved = slot.has_value();
    }
    state.login.reset();
    if (!proved) {
        crypto::finish_attempt(std::move(*state.attempt), false);
        return wrong_password(m, state.began);
    }
    crypto::finish_attempt(std::move(*state.attempt), true);
    if (finish.record == crypto::password_slot_preset && m.config.preset_unattended) return accept(m);
    return ask_person(m, now);
}

ActionList on_grant(AgentHandshake& m, const AgentHandshake::AwaitGrant& state, const AuthGrant& message,
                    Instant now) {
    auto refused = [&] { return wrong_password(m, now); };
    if (!message.grant) return refused();
    std::uint64_t wall = m.wall_clock();
    auto grant = crypto::verify_grant(*message.grant, state.grant.root_key, wall);
    if (!grant) return refused();
    const auto& g = *grant;
    auto same = [](const Bytes& a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); };
    if (!same(g.controller_identity_key, m.peer.identity_key) || g.target_partner_id != m.config.partner_id ||
        !same(g.target_identity_key, state.grant.identity_key) || !same(g.auth_binding, state.binding))
        return refused();
    std::array<std::uint8_t, 16> nonce;
    std::ranges::copy(g.nonce, nonce.begin());
    if (!state.grant.replay_cache ||
        !state.grant.replay_cache->remember_nonce(nonce, saturating_add(g.expires_at, 120), wall))
        return refused();

    m.grant_permissions = g.permissions;
    m.account_name = g.account_name;
    m.account_id = g.account_id;
    ActionList list{a::Account{g.account_name, g.account_id}};
    if (state.grant.ask_person) return ask_person(m, now, std::move(list));
    return accept(m, std::move(list));
}

}  // namespace

bool GrantReplayCache::remember_nonce(const std::array<std::uint8_t, 16>& nonce, std::uint64_t keep_until,
                                      std::uint64_t now) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [now](const auto& entry) { return entry.second < now; });
    auto [it, inserted] = entries_.insert_or_assign(nonce, keep_until);
    return inserted;
}

std::uint32_t AgentHandshake::granted_permissions() const {
    return config.allowed_permissions & requested_permissions & grant_permissions & permission_mask;
}

crypto::LockoutKey agent_lockout_key(const ControllerPeer& peer) {
    return peer.known ? crypto::LockoutKey::known(peer.identity_key) : crypto::LockoutKey::unknown();
}

AgentHandshake new_agent_handshake(AgentConfig config, std::shared_ptr<const crypto::PasswordRecords> records,
                                   std::shared_ptr<crypto::Lockout> lockout, ControllerPeer peer,
                                   Bytes agent_certificate, std::uint16_t protocol_version, Exporter exporter,
                                   Instant now, WallClock wall_clock) {
    AgentHandshake m;
    m.config = std::move(config);
    m.records = std::move(records);
    m.lockout = std::move(lockout);
    m.peer = std::move(peer);
    m.agent_certificate = std::move(agent_certificate);
    m.protocol_version = protocol_version;
    m.exporter = std::move(exporter);
    m.wall_clock = wall_clock ? std::move(wall_clock) : WallClock(unix_now);
    m.step_deadline = now + step_time_limit;
    return m;
}

ActionList step_agent_handshake(AgentHandshake& m, const std::optional<EnvelopeBody>& body, Instant now) {
    if (m.is_done()) return {};
    // Whatever the old state held and the new one does not carry on is
    // dropped here: pending logins are wiped, standing attempts count as failed.
    AgentHandshake::State state = std::exchange(m.state, AgentHandshake::Done{});
    if (!body) return fail(m, ErrorCode::Protocol);
    if (auto* error = std::get_if<ErrorMessage>(&*body))
        return {a::Fail{static_cast<std::uint32_t>(clamp_error_code(error->code))}};

    ActionList list;
    if (std::holds_alternative<AgentHandshake::Opened>(state)) {
        m.state = AgentHandshake::Opened{};
        list = {a::Deliver{*body}};
    } else if (std::holds_alternative<AgentHandshake::AwaitHello>(state) && std::holds_alternative<Hello>(*body)) {
        list = on_hello(m, std::get<Hello>(*body));
    } else if (auto* s = std::get_if<AgentHandshake::AwaitPasswordStart>(&state);
               s && std::holds_alternative<AuthPasswordStart>(*body)) {
        list = on_password_start(m, s->binding, std::get<AuthPasswordStart>(*body), now);
    } else if (auto* g = std::get_if<AgentHandshake::AwaitGrant>(&state); g && std::holds_alternative<AuthGrant>(*body)) {
        list = on_grant(m, *g, std::get<AuthGrant>(*body), now);
    } else if (auto* f = std::get_if<AgentHandshake::AwaitPasswordFinish>(&state);
               f && std::holds_alternative<AuthPasswordFinish>(*body)) {
        list = on_password_finish(m, std::move(*f), std::get<AuthPasswordFinish>(*body), now);
    } else {
        list = fail(m, ErrorCode::Protocol);
    }
    const bool attempt_in_flight = std::holds_alternative<AgentHandshake::AwaitPasswordFinish>(m.state);
    m.step_deadline = now + (attempt_in_flight ? password_finish_limit : step_time_limit);
    return list;
}

ActionList agent_handshake_timeout(AgentHandshake& m, Instant now) {
    if (auto* asking = std::get_if<AgentHandshake::Asking>(&m.state)) {
        if (now >= asking->deadline) return decline(m);
        return {};
    }
    if (m.is_open() || m.is_done() || now < m.step_deadline) return {};
    return fail(m, ErrorCode::Protocol);
}

ActionList answer_agent_prompt(AgentHandshake& m, bool yes) {
    if (!std::holds_alternative<AgentHandshake::Asking>(m.state)) return {};
    return yes ? accept(m) : decline(m);
}

ActionList check_agent_actions(const AgentHandshake& m, ActionList actions, const SessionSlot& slot,
                               const SlotFlag& flag, SharedPeerSummary& summary) {
    bool prompt = holds<action::Prompt>(actions);
    if (!prompt && !holds<action::Open>(actions)) return actions;
    if (prompt ? slot_taken(flag) : !claim_session_slot(slot)) return fail_busy();
    summary.publish(PeerSummary{m.controller_name, m.controller_capabilities, m.account_name,
                                m.granted_permissions()});
    return actions;
}

}  // namespace bv::session
