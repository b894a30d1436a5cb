#pragma once
// The controller end of the session handshake: checks the agent's identity
// against the pin store, sends Hello, follows the agent through a grant or
// the OPAQUE login, and pins the agent when the session opens. A pure state
// machine driven through action lists; its steps stretch the password and
// wait for the pin store's file, so drivers run them on the blocking pool,
// and hand it the starter for the login's second stretching.

#include <bv/crypto/opaque.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/crypto/signed.hpp>
#include <bv/session/clock.hpp>
#include <bv/session/direct_connect_error.hpp>
#include <bv/session/handshake_actions.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bv::session {

using crypto::PublicKey;

struct HelloSettings {
    std::string controller_name;
    std::string app_version;
    std::vector<std::string> capabilities;
    std::optional<crypto::Signed> controller_binding;
    std::optional<crypto::Signed> grant;  // an AccountGrant for this connection
    std::uint32_t target_partner_id = 0;  // 0 when the target is an address
    std::uint32_t requested_permissions = 0;
};

// The target's verified BindingRecord, as the controller service obtained it.
struct ServerBindingSummary {
    PublicKey identity_key{};
    std::uint64_t expires_at = 0;
    std::uint32_t partner_id = 0;
    std::uint32_t device_kind = 0;
};

enum class Trust { Pinned, Changed, Bound, Unknown };

struct PinCheck {
    Trust trust = Trust::Unknown;
    std::optional<PublicKey> seen;  // the pin at the time of the check
};

// Pinned, Changed (with the pin in `seen`), Bound or Unknown; `now` is unix seconds.
crypto::PinResult<PinCheck> check_pin(const crypto::PinStore& store, const crypto::PinKey& key,
                                      const PublicKey& agent_key, const std::optional<ServerBindingSummary>& binding,
                                      std::uint64_t now);

class ControllerHandshake {
public:
    struct AwaitHelloAck {};
    struct AwaitPasswordResponse {
        BindingValue binding;
        std::optional<crypto::PendingClientLogin> login;
    };
    struct AwaitResult { bool asking = false; };
    struct Opened {};
    struct Done {};
    using State = std::variant<AwaitHelloAck, AwaitPasswordResponse, AwaitResult, Opened, Done>;

    HelloSettings settings;
    base::SecretBytes password;
    Bytes session_id;
    Bytes agent_certificate;
    Bytes controller_certificate;
    crypto::PinKey pin_key = crypto::PinKey::partner(0);
    PublicKey agent_identity{};
    std::optional<PublicKey> pin_seen;
    Trust trust = Trust::Unknown;
    std::shared_ptr<const crypto::PinStore> pins;
    Exporter exporter;
    // Where the login's second key stretching runs beside the step's own; a
    // thread of its own when empty.
    crypto::StartElsewhere stretch_elsewhere;

    std::string agent_name;
    std::vector<std::string> agent_capabilities;

    Instant step_deadline{};
    State state = AwaitHelloAck{};

    bool is_open() const { return std::holds_alternative<Opened>(state); }
    bool is_done() const { return std::holds_alternative<Done>(state); }
};

struct ControllerStart {
    ControllerHandshake machine;
    ActionList actions;  // [Send(Hello)]
    Trust trust = Trust::Unknown;
    PublicKey agent_identity{};
};

struct ControllerStartInput {
    std::optional<Bytes> agent_certificate;
    std::string target_address;
    HelloSettings settings;
    Bytes session_id;  // 16 bytes
    base::SecretBytes password;
    std::optional<PublicKey> accepted_identity;
    std::shared_ptr<const crypto::PinStore> pins;
    std::optional<ServerBindingSummary> binding;
    Bytes controller_certificate;
    std::uint16_t protocol_version = 1;
    Exporter exporter;
    crypto::StartElsewhere stretch_elsewhere;  // the driver's; see ControllerHandshake
};

// `now_unix` is the wall-clock time for the certificate and binding checks.
std::expected<ControllerStart, DirectConnectError> begin_controller_handshake(ControllerStartInput input,
                                                                             Instant now,
                                                                             std::uint64_t now_unix);

ActionList step_controller_handshake(ControllerHandshake& machine, const std::optional<EnvelopeBody>& body,
                                     Instant now);
ActionList controller_handshake_timeout(ControllerHandshake& machine, Instant now);

// Publishes the summary when the list opens the session; the list is unchanged.
ActionList record_controller_open(const ControllerHandshake& machine, ActionList actions,
                                  SharedPeerSummary& summary);
ActionList feed_controller_handshake(ControllerHandshake& machine, const std::optional<EnvelopeBody>& body,
                                     Instant now, SharedPeerSummary& summary);
ActionList feed_controller_timeout(ControllerHandshake& machine, Instant now, SharedPeerSummary& summary);

}  // namespace bv::session
