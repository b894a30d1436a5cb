#pragma once
// The host end of the session handshake: answers Hello, runs a grant check or
// the OPAQUE login under the attempt lockout, lets the person decide, and
// opens the session. A pure state machine driven through action lists; its
// steps wait for the lockout's file, so drivers run them on the blocking pool.

#include <bv/crypto/lockout.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/crypto/signed.hpp>
#include <bv/session/clock.hpp>
#include <bv/session/handshake_actions.hpp>
#include <bv/session/session_slot.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bv::session {

using crypto::PublicKey;

// Grant nonces seen by this host, each kept until its grant can no longer be
// accepted; shared by all sessions of one agent.
class GrantReplayCache {
public:
    // True when the nonce was not seen before; expired entries are dropped.
    bool remember_nonce(const std::array<std::uint8_t, 16>& nonce, std::uint64_t keep_until, std::uint64_t now);

private:
    std::mutex mutex_;
    std::map<std::array<std::uint8_t, 16>, std::uint64_t> entries_;
};

struct GrantSettings {
    std::shared_ptr<GrantReplayCache> replay_cache;
    PublicKey root_key{};
    PublicKey identity_key{};  // this computer's
    bool ask_person = false;
};

struct AgentConfig {
    std::string agent_name;
    std::vector<std::string> capabilities;
    std::optional<crypto::Signed> agent_binding;
    std::optional<GrantSettings> grant;  // absent: grants are never accepted
    std::uint32_t partner_id = 0;
    std::uint32_t allowed_permissions = 0;
    bool preset_unattended = false;
};

// What the agent session learned from the controller's certificate.
struct ControllerPeer {
    Bytes certificate;
    PublicKey identity_key{};
    bool known = false;
    bool refused = false;
};

using WallClock = std::function<std::uint64_t()>;

class AgentHandshake {
public:
    struct AwaitHello {};
    struct AwaitPasswordStart { BindingValue binding; };
    struct AwaitGrant { BindingValue binding; GrantSettings grant; };
    struct AwaitPasswordFinish {
        std::optional<crypto::AttemptGuard> attempt;
        std::optional<crypto::PendingServerLogin> login;
        Instant began;
    };
    struct Asking { Instant deadline; };
    struct Opened {};
    struct Done {};
    using State = std::variant<AwaitHello, AwaitPasswordStart, AwaitGrant, AwaitPasswordFinish, Asking, Opened, Done>;

    AgentConfig config;
    std::shared_ptr<const crypto::PasswordRecords> records;
    std::shared_ptr<crypto::Lockout> lockout;
    ControllerPeer peer;
    Bytes agent_certificate;
    std::uint16_t protocol_version = 1;
    Exporter exporter;
    WallClock wall_clock;

    std::uint32_t requested_permissions = 0;
    std::string controller_name;
    std::vector<std::string> controller_capabilities;
    std::uint32_t grant_permissions = 0xFFFFFFFF;
    std::optional<std::string> account_name;
    std::uint64_t account_id = 0;

    Instant step_deadline{};
    State state = AwaitHello{};

    // P: what the host allows, the controller asked for and the grant permits.
    std::uint32_t granted_permissions() const;
    bool is_open() const { return std::holds_alternative<Opened>(state); }
    bool is_done() const { return std::holds_alternative<Done>(state); }
};

// `wall_clock` defaults to unix_now; tests inject their own.
AgentHandshake new_agent_handshake(AgentConfig config, std::shared_ptr<const crypto::PasswordRecords> records,
                                   std::shared_ptr<crypto::Lockout> lockout, ControllerPeer peer,
                                   Bytes agent_certificate, std::uint16_t protocol_version, Exporter exporter,
                                   Instant now, WallClock wall_clock = {});

// One received message; nullopt stands for an Envelope without a body.
ActionList step_agent_handshake(AgentHandshake& machine, const std::optional<EnvelopeBody>& body, Instant now);
ActionList agent_handshake_timeout(AgentHandshake& machine, Instant now);
ActionList answer_agent_prompt(AgentHandshake& machine, bool yes);

// The driver's pass over every list: a Prompt or an Open while another session
// holds the host becomes busy; otherwise the peer summary is published.
ActionList check_agent_actions(const AgentHandshake& machine, ActionList actions, const SessionSlot& slot,
                               const SlotFlag& flag, SharedPeerSummary& summary);

// The attempt-lockout key of this controller: its own record when the host
// knows it, else the one record shared by every unknown controller.
crypto::LockoutKey agent_lockout_key(const ControllerPeer& peer);

}  // namespace bv::session
