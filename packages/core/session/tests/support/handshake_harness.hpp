#pragma once
// The agent and controller handshakes back to back, in memory: a host with
// real password records, "lockout.txt" and trust store, controllers with
// real device certificates and "pins.txt", one simulated TLS connection per
// attempt, and clocks that only move when a test moves them. Every message
// crosses as encoded Envelope bytes.

#include <bv/crypto/device_cert.hpp>
#include <bv/crypto/lockout.hpp>
#include <bv/crypto/opaque.hpp>
#include <bv/crypto/pin_store.hpp>
#include <bv/crypto/signed.hpp>
#include <bv/session/agent_handshake.hpp>
#include <bv/session/controller_handshake.hpp>
#include <bv/session/host_services.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv::session::testing {

inline constexpr std::string_view harness_password = "correct horse battery";
inline constexpr std::string_view harness_preset_password = "unattended staple";
// Where the harness's wall clock starts (unix seconds).
inline constexpr std::uint64_t harness_wall_start = 1'800'000'000;
inline constexpr std::uint32_t harness_partner_id = 123'456'789;

// A root key and one server key certified by it, valid 30 days either side
// of the harness's start.
struct TestRoot {
    crypto::DeviceIdentity root;
    crypto::DeviceIdentity server;
    crypto::ServerKeyCert cert;

    static TestRoot create();
    const crypto::PublicKey& root_key() const { return root.public_key(); }
    crypto::Signed sign_grant(const crypto::AccountGrant& grant) const;
    crypto::Signed sign_binding(const crypto::BindingRecord& binding) const;
};

struct HostOptions {
    std::uint32_t partner_id = 0;
    bool grants = false;  // accept account grants (needs a partner id)
    bool ask_person_for_grants = false;
    std::uint32_t allowed_permissions = 0x1FF;
    bool preset_unattended = false;
    bool preset_password = false;  // also register harness_preset_password in slot 2
    bool prompt_callback = true;   // false: every Prompt is answered no at once
};

// One computer that controls, with its own identity.
struct ControllerSide {
    crypto::TlsIdentity tls;
    const crypto::PublicKey& key() const { return tls.identity.public_key(); }
};

// The harness's "driver" view of one list of actions.
struct Step {
    enum class Side { Agent, Controller } side;
    Instant at;
    ActionList actions;
};

// "Send HelloAck method 1", "SendAt +1000ms AuthResult 3", "Fail 6", ...
std::string describe(const HandshakeAction& action, Instant step_instant);
std::string describe(const EnvelopeBody& body);

class HandshakeHarness;

struct ConnectOptions {
    HelloSettings settings = default_settings();
    std::string password = std::string(harness_password);
    std::string target_address = "192.0.2.7:47810";
    std::optional<crypto::PublicKey> accepted_identity;
    std::optional<ServerBindingSummary> binding;
    // Builds the grant the controller holds, from this connection's binding
    // value (the agent's partner id, session id and both certificates).
    std::function<std::optional<crypto::Signed>(const BindingValue&)> grant;
    // Answer each prompt at once; nothing leaves it to the test.
    std::optional<bool> answer = true;
    bool agent_exporter_fails = false;
    // Handed to the controller for its second key stretching.
    crypto::StartElsewhere stretch_elsewhere;

    static HelloSettings default_settings();
};

class Connection {
public:
    // Why the controller could not start (no machine on either end then).
    std::optional<DirectConnectError> start_error;
    Trust trust = Trust::Unknown;
    std::optional<ControllerHandshake> controller;
    std::optional<AgentHandshake> agent;
    BindingValue binding{};  // of this connection, for the host's partner id
    Bytes session_id;
    SessionSlot slot;
    SharedPeerSummary agent_summary;
    SharedPeerSummary controller_summary;
    std::vector<Step> steps;
    // The person's prompts of this connection, as the host service got them.
    std::vector<PromptRequest> prompts;

    // Delivers the next message in flight (waiting for a SendAt instant when
    // it lies ahead), or a prompt answer that has arrived; false when
    // nothing moved.
    bool pump_one();
    // pump_one until nothing moves.
    void run();
    // run, then the clocks move on second by second with a time-out tick on
    // both ends after each, until `duration` has passed.
    void idle(std::chrono::seconds duration);
    // Hands a message to one end as if the other end had sent it.
    void send_to_agent(const std::optional<EnvelopeBody>& body);
    void send_to_controller(const std::optional<EnvelopeBody>& body);
    // The person answers (or the host gives up on) this connection's prompt.
    void answer_prompt(bool yes);

    // One line per action list: "agent: Send HelloAck method 1" with the
    // actions of one list joined by ", ".
    std::vector<std::string> transcript() const;
    // The first Open / Fail of each end, if any.
    std::optional<std::uint32_t> opened(Step::Side side) const;
    std::optional<std::uint32_t> failed(Step::Side side) const;
    // Every message that arrived at one end, in order.
    std::vector<EnvelopeBody> received(Step::Side side) const;
    // The instant each message to one end was handed over.
    std::vector<Instant> arrivals(Step::Side side) const;

private:
    friend class HandshakeHarness;
    struct InFlight {
        Step::Side to;
        Instant due;
        Bytes wire;  // an encoded Envelope
    };
    explicit Connection(HandshakeHarness& harness) : harness_(harness) {}
    void agent_acts(ActionList actions);
    void controller_acts(ActionList actions);
    void carry(Step::Side from, const HandshakeAction& action);
    void deliver(const InFlight& message);
    void tick();

    HandshakeHarness& harness_;
    std::deque<InFlight> in_flight_;
    bool agent_got_first_ = false;
    std::optional<bool> auto_answer_;
    std::optional<PromptAnswer> prompt_answer_;
    std::shared_ptr<std::optional<std::optional<bool>>> prompt_result_;
    std::vector<std::pair<Step::Side, EnvelopeBody>> received_;
    std::vector<std::pair<Step::Side, Instant>> arrivals_;
};

class HandshakeHarness {
public:
    explicit HandshakeHarness(HostOptions options = {});
    ~HandshakeHarness();
    HandshakeHarness(const HandshakeHarness&) = delete;
    HandshakeHarness& operator=(const HandshakeHarness&) = delete;

    // Clocks.
    Instant now() const { return now_; }
    std::uint64_t wall() const { return wall_; }
    void advance(std::chrono::seconds duration);
    void set_wall(std::uint64_t wall) { wall_ = wall; }

    // The host.
    const crypto::TlsIdentity& agent_tls() const { return agent_tls_; }
    const crypto::PublicKey& agent_key() const { return agent_tls_.identity.public_key(); }
    AgentConfig& config() { return config_; }
    MemoryTrustStore& trust() { return *trust_; }
    const SlotFlag& slot_flag() const { return slot_flag_; }
    std::shared_ptr<crypto::Lockout> lockout() const { return lockout_; }
    std::shared_ptr<const crypto::PasswordRecords> records() const { return records_; }
    const std::filesystem::path& lockout_path() const { return lockout_path_; }
    // A new Lockout over the same file, as after a restart of the host.
    void reload_lockout();
    // The stored record of a key (the empty one when it has none).
    crypto::LockoutRecord lockout_record(const crypto::LockoutKey& key) const;
    const TestRoot& root() const { return root_; }

    // The controllers, all sharing one "pins.txt".
    ControllerSide new_controller() const;
    const crypto::PinStore& pins() const { return pins_; }
    std::optional<crypto::PublicKey> pin(const crypto::PinKey& key) const;
    void set_pin(const crypto::PinKey& key, const crypto::PublicKey& value) const;

    // A grant for this host and the given controller and binding value,
    // valid 30 s from now.
    crypto::AccountGrant grant_for(const ControllerSide& controller, const BindingValue& binding) const;

    // Starts one attempt: the controller's begin, then the Hello in flight.
    // Nothing is delivered yet.
    std::unique_ptr<Connection> connect(const ControllerSide& controller, ConnectOptions options = {});

private:
    friend class Connection;

    std::filesystem::path folder_;
    Instant now_;
    std::uint64_t wall_ = harness_wall_start;
    HostOptions options_;
    boost::asio::io_context io_;
    ScriptedPrompt prompt_;
    TestRoot root_;
    crypto::TlsIdentity agent_tls_;
    std::shared_ptr<const crypto::PasswordRecords> records_;
    std::filesystem::path lockout_path_;
    std::shared_ptr<crypto::Lockout> lockout_;
    std::shared_ptr<MemoryTrustStore> trust_;
    SlotFlag slot_flag_;
    AgentConfig config_;
    crypto::PinStore pins_;
};

}  // namespace bv::session::testing
