/*
 * Plays both ends of a handshake against each other in one thread, turning each machine's action
 * lists into encoded messages, recorded steps and moved clocks. connect() builds the two machines
 * and queues the controller's first messages; pump_one() then takes one prompt answer or one
 * message at a time, steps the receiving machine and queues what it sends. The connections of a
 * harness share its clocks, slot flag, trust store, prompt and io_context, so what one attempt
 * does can show in the next. Setup failures abort the process instead of reaching the test as
 * values.
 */
#include "support/handshake_harness.hpp"

#include <bv/crypto/constants.hpp>
#include <bv/session/peer_text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <sodium.h>

#include <cstdlib>
#include <stdlib.h>

namespace bv::session::testing {
namespace {

using namespace std::chrono_literals;
using Side = Step::Side;

// The harness cannot go on without these; a broken setup stops the test run.
template <typename T>
T must(std::expected<T, crypto::HandshakeError> value) {
    if (!value) std::abort();
    return std::move(*value);
}

crypto::DeviceIdentity fresh_identity() { return must(crypto::generate_identity()); }

crypto::TlsIdentity fresh_tls(std::uint64_t wall) { return must(crypto::load_tls_identity(fresh_identity(), wall)); }

// Signs the payload before moving it into the result; the other way round the signature would
// cover an emptied buffer. The signer is copied into the result, so the pointer only has to live
// for the call.
crypto::Signed sign(const crypto::DeviceIdentity& key, std::string_view label, Bytes payload, std::uint32_t key_id,
                    const crypto::Signed* signer) {
    crypto::Signature signature = crypto::sign_labeled(key, base::as_bytes(label), payload);
    crypto::Signed out(std::move(payload), key_id, Bytes(signature.begin(), signature.end()));
    if (signer) out.signer = std::make_unique<crypto::Signed>(*signer);
    return out;
}

// One simulated TLS connection's keying-material export: a keyed hash of the
// record under a secret that only this connection's two ends share.
Exporter connection_exporter(const std::array<std::uint8_t, 32>& secret) {
    // The secret is captured by value because the exporter outlives the local array in connect().
    // The hash is deterministic, so both ends get equal values exactly when they feed in the same
    // record.
    return [secret](const ChannelBinding& record) -> std::optional<BindingValue> {
        BindingValue out{};
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, secret.data(), secret.size());
        crypto_auth_hmacsha256_update(&state, record.data(), record.size());
        crypto_auth_hmacsha256_final(&state, out.data());
        return out;
    };
}

// std::visit needs an overload for each alternative of EnvelopeBody, so a new message type stops
// the build here until it gets its text.
struct BodyDescriber {
    std::string operator()(const Hello& h) const {
        std::string methods;
        // The separator depends on whether anything was written yet: methods 1 and 2 give "Hello
        // methods 1,2", and an empty list leaves "Hello methods " with its trailing space.
        for (auto m : h.auth_methods) methods += (methods.empty() ? "" : ",") + std::to_string(m);
        return "Hello methods " + methods;
    }
    std::string operator()(const HelloAck& a) const {
        if (auto* r = std::get_if<Refusal>(&a.result))
            return "HelloAck refusal " + std::to_string(r->reason) + " after " + std::to_string(r->retry_after);
        if (auto* m = std::get_if<std::uint32_t>(&a.result)) return "HelloAck method " + std::to_string(*m);
        return "HelloAck without result";
    }
    std::string operator()(const AuthPasswordStart&) const { return "AuthPasswordStart"; }
    std::string operator()(const AuthPasswordResponse&) const { return "AuthPasswordResponse"; }
    std::string operator()(const AuthPasswordFinish& f) const {
        return "AuthPasswordFinish record " + std::to_string(f.record) + (f.ke3.empty() ? " without ke3" : "");
    }
    std::string operator()(const AuthResult& r) const {
        // Extra numbers appear just for the statuses they are printed with: 1 adds the
        // permissions, 4 adds the retry time, and another status such as 3 reads "AuthResult 3".
        std::string out = "AuthResult " + std::to_string(r.status);
        if (r.status == 1) out += " permissions " + std::to_string(r.permissions);
        if (r.status == 4) out += " after " + std::to_string(r.retry_after);
        return out;
    }
    std::string operator()(const ErrorMessage& e) const { return "ErrorMessage " + std::to_string(e.code); }
    std::string operator()(const End& e) const { return "End " + std::to_string(e.reason); }
    std::string operator()(const AuthGrant& g) const { return g.grant ? "AuthGrant" : "AuthGrant without grant"; }
};

}  // namespace

std::string describe(const EnvelopeBody& body) { return std::visit(BodyDescriber{}, body); }

std::string describe(const HandshakeAction& action, Instant step_instant) {
    namespace a = action;
    struct Describer {
        Instant step;
        std::string operator()(const a::Send& s) const { return "Send " + describe(s.body); }
        std::string operator()(const a::SendAt& s) const {
            // The delay is relative to the step that produced it, and the cast drops fractions
            // toward zero: due 1.5 ms after the step prints "+1ms". An instant before the step
            // brings its own minus sign.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.at - step).count();
            return "SendAt " + std::string(ms >= 0 ? "+" : "") + std::to_string(ms) + "ms " + describe(s.body);
        }
        std::string operator()(const a::Prompt&) const { return "Prompt"; }
        std::string operator()(const a::Waiting&) const { return "Waiting"; }
        std::string operator()(const a::Open& o) const { return "Open " + std::to_string(o.permissions); }
        std::string operator()(const a::Status& s) const { return "Status " + s.text; }
        std::string operator()(const a::PasswordNeeded&) const { return "PasswordNeeded"; }
        std::string operator()(const a::Account& acc) const {
            return "Account " + acc.name + " " + std::to_string(acc.id);
        }
        std::string operator()(const a::Refused& r) const {
            return "Refused reason " + std::to_string(r.reason) + " after " + std::to_string(r.retry_after);
        }
        std::string operator()(const a::Deliver& d) const { return "Deliver " + describe(d.body); }
        std::string operator()(const a::Fail& f) const { return "Fail " + std::to_string(f.code); }
    };
    return std::visit(Describer{step_instant}, action);
}

// ---------------------------------------------------------------------------

TestRoot TestRoot::create() {
    // The identities come first because the certificate is built from the server's public key. Its
    // window is 2,592,000 seconds either way, 1,797,408,000 to 1,802,592,000, so a test that moves
    // the wall clock further leaves it. One key carries both purposes and so serves sign_grant and
    // sign_binding alike.
    TestRoot r{fresh_identity(), fresh_identity(), {}};
    const auto& server_key = r.server.public_key();
    r.cert = {7, Bytes(server_key.begin(), server_key.end()), crypto::purpose_bindings | crypto::purpose_grants,
              harness_wall_start - 30 * 86400, harness_wall_start + 30 * 86400};
    return r;
}

// Builds a chain of two signatures: the root signs the certificate with key id 0, the server key
// signs the grant with the certificate's id (7 from create()), and the signed certificate travels
// inside as the signer. The certificate is encoded afresh on each call, so a changed cert shows in
// the next signature.
crypto::Signed TestRoot::sign_grant(const crypto::AccountGrant& grant) const {
    auto signer = sign(root, crypto::constants::server_key_label, crypto::encode_server_key_cert(cert), 0, nullptr);
    return sign(server, crypto::constants::grant_label, crypto::encode_account_grant(grant), cert.key_id, &signer);
}

crypto::Signed TestRoot::sign_binding(const crypto::BindingRecord& binding) const {
    auto signer = sign(root, crypto::constants::server_key_label, crypto::encode_server_key_cert(cert), 0, nullptr);
    return sign(server, crypto::constants::binding_label, crypto::encode_binding_record(binding), cert.key_id,
                &signer);
}

HelloSettings ConnectOptions::default_settings() {
    HelloSettings s;
    s.controller_name = "Office laptop";
    s.app_version = "1.0.0";
    s.capabilities = {std::string(capability::video_h264), std::string(capability::input)};
    // The nine low bits, the same mask as the default allowed_permissions of HostOptions.
    s.requested_permissions = 0x1FF;
    return s;
}

// ---------------------------------------------------------------------------

HandshakeHarness::HandshakeHarness(HostOptions options)
    : now_(Instant{} + 1000h), options_(options), prompt_(io_.get_executor()), root_(TestRoot::create()),
      agent_tls_(fresh_tls(harness_wall_start)), trust_(std::make_shared<MemoryTrustStore>()),
      slot_flag_(new_slot_flag()) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string. Each
    // harness gets its own folder, which keeps lockout counts and pins from leaking between tests.
    std::string pattern = (std::filesystem::temp_directory_path() / "bv-handshake-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    lockout_path_ = folder_ / crypto::lockout_file_name;
    lockout_ = crypto::new_lockout(lockout_path_, crypto::host_lockout_policy);
    pins_ = crypto::PinStore{folder_ / crypto::pins_file_name};

    // The records are tied to the agent's key, so agent_tls_ has to exist already. They stay
    // mutable during registration and are then shared as const by the attempts that follow.
    auto records = crypto::new_password_records(agent_key());
    if (!crypto::opaque_register(records, crypto::password_slot_random, base::as_bytes(harness_password)))
        std::abort();
    if (options.preset_password &&
        !crypto::opaque_register(records, crypto::password_slot_preset, base::as_bytes(harness_preset_password)))
        std::abort();
    records_ = std::make_shared<const crypto::PasswordRecords>(std::move(records));

    // config() exposes this object for changes, and connect() reads it for each attempt, so a test
    // adjusts it before connecting. The partner id also enters the channel binding and
    // grant_for().
    config_.agent_name = "Front desk";
    config_.capabilities = {std::string(capability::video_h264), std::string(capability::cursor_shape)};
    config_.partner_id = options.partner_id;
    config_.allowed_permissions = options.allowed_permissions;
    config_.preset_unattended = options.preset_unattended;
    if (options.grants)
        config_.grant = GrantSettings{std::make_shared<GrantReplayCache>(), root_.root_key(), agent_key(),
                                      options.ask_person_for_grants};
}

HandshakeHarness::~HandshakeHarness() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // Connections hold a reference to the harness and must not be used after this.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// Moves both clocks by the same amount, whereas set_wall() shifts the wall clock alone. Nothing is
// ticked or delivered here; idle() does that after each second.
void HandshakeHarness::advance(std::chrono::seconds duration) {
    now_ += duration;
    wall_ += static_cast<std::uint64_t>(duration.count());
}

// Connections made earlier were handed the previous object, so a test of a restart connects again
// after this call.
void HandshakeHarness::reload_lockout() { lockout_ = crypto::new_lockout(lockout_path_, crypto::host_lockout_policy); }

crypto::LockoutRecord HandshakeHarness::lockout_record(const crypto::LockoutKey& key) const {
    auto record = crypto::peek_lockout(*lockout_, key);
    if (!record) std::abort();
    return *record;
}

// Each call generates a new key, so two results count as two different computers; reuse one result
// to come back as the same controller. The certificate is made for the harness's start, even when
// the wall clock has moved.
ControllerSide HandshakeHarness::new_controller() const { return ControllerSide{fresh_tls(harness_wall_start)}; }

std::optional<crypto::PublicKey> HandshakeHarness::pin(const crypto::PinKey& key) const {
    // Two layers of result: the outer one fails when the store cannot be read and aborts, the
    // inner one is empty when the key has no pin.
    auto pin = crypto::read_pin(pins_, key);
    if (!pin) std::abort();
    return *pin;
}

void HandshakeHarness::set_pin(const crypto::PinKey& key, const crypto::PublicKey& value) const {
    auto done = crypto::update_pins(pins_, [&](crypto::PinMap& map) -> crypto::PinResult<void> {
        map[key] = value;
        return {};
    });
    if (!done) std::abort();
}

// Returns the grant unsigned, so a test can alter a field before sign_grant(). At the harness's
// start it runs from 1,800,000,000 to 1,800,000,030. The nonce is drawn per call; presenting one
// grant twice is what repeats it.
crypto::AccountGrant HandshakeHarness::grant_for(const ControllerSide& controller, const BindingValue& binding) const {
    crypto::AccountGrant g;
    g.controller_identity_key = Bytes(controller.key().begin(), controller.key().end());
    g.target_partner_id = config_.partner_id;
    g.target_identity_key = Bytes(agent_key().begin(), agent_key().end());
    g.account_id = 42;
    g.permissions = 0x1FF;
    g.issued_at = wall_;
    g.expires_at = wall_ + 30;
    g.nonce = Bytes(16);
    crypto::random_bytes(g.nonce);
    g.auth_binding = Bytes(binding.begin(), binding.end());
    g.account_name = "alice@example.org";
    return g;
}

std::unique_ptr<Connection> HandshakeHarness::connect(const ControllerSide& controller, ConnectOptions options) {
    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not.
    std::unique_ptr<Connection> c(new Connection(*this));
    // Each connection has its own slot over the one shared flag, so two connections of a harness
    // compete for the same host.
    c->slot = new_session_slot(slot_flag_);
    c->auto_answer_ = options.answer;
    c->session_id = Bytes(16);
    crypto::random_bytes(c->session_id);
    // A new secret per connection makes exported values differ between attempts, even for
    // identical records.
    std::array<std::uint8_t, 32> secret{};
    crypto::random_bytes(secret);
    Exporter exporter = connection_exporter(secret);
    if (auto value = compute_channel_binding(exporter, config_.partner_id, c->session_id, agent_tls_.certificate,
                                             controller.tls.certificate))
        c->binding = *value;
    // The grant callback takes the binding value, so it runs after that is computed, and before
    // the settings are moved into the input.
    if (options.grant) options.settings.grant = options.grant(c->binding);

    ControllerStartInput input;
    input.agent_certificate = agent_tls_.certificate;
    input.target_address = options.target_address;
    input.settings = std::move(options.settings);
    input.session_id = c->session_id;
    input.password = base::SecretBytes(base::as_bytes(options.password));
    input.accepted_identity = options.accepted_identity;
    input.pins = std::make_shared<const crypto::PinStore>(pins_);
    // This comes from the test's options and is separate from c->binding, the channel binding
    // value computed above.
    input.binding = options.binding;
    input.controller_certificate = controller.tls.certificate;
    input.protocol_version = 1;
    input.exporter = exporter;
    input.stretch_elsewhere = options.stretch_elsewhere;
    auto start = begin_controller_handshake(std::move(input), now_, wall_);
    if (!start) {
        // Neither machine exists on this path and nothing is in flight. run() returns at once, but
        // send_to_agent() and send_to_controller() must not be called.
        c->start_error = start.error();
        return c;
    }
    c->trust = start->trust;
    c->controller = std::move(start->machine);

    // What the agent session learns from the controller's certificate.
    ControllerPeer peer;
    peer.certificate = controller.tls.certificate;
    // Checked at the current wall time, so a certificate that does not verify then aborts the run
    // instead of failing the handshake.
    peer.identity_key = must(crypto::verify_device_cert(controller.tls.certificate, wall_));
    // Both flags are taken at connect time. When a first attempt opens and is remembered, this
    // connection's peer stays as it was, and the next connect() with the same controller sees
    // known as true.
    peer.known = trust_->is_known(peer.identity_key);
    peer.refused = trust_->is_refused(peer.identity_key);
    Exporter agent_exporter = exporter;
    if (options.agent_exporter_fails) agent_exporter = [](const ChannelBinding&) { return std::nullopt; };
    // The wall clock is passed as a function, so the agent sees later advances. It captures the
    // harness, which therefore has to outlive the machine.
    c->agent = new_agent_handshake(config_, records_, lockout_, std::move(peer), agent_tls_.certificate, 1,
                                   std::move(agent_exporter), now_, [this] { return wall_; });

    c->controller_acts(std::move(start->actions));
    return c;
}

// ---------------------------------------------------------------------------

void Connection::carry(Side from, const HandshakeAction& action) {
    // Just Send and SendAt cross to the other end; the other actions are merely recorded in steps.
    // The queue keeps the order of sending, not of due times, so a delayed message holds back
    // those queued behind it.
    Side to = from == Side::Agent ? Side::Controller : Side::Agent;
    if (auto* send = std::get_if<action::Send>(&action))
        in_flight_.push_back({to, harness_.now_, encode_envelope(Envelope{send->body})});
    else if (auto* at = std::get_if<action::SendAt>(&action))
        in_flight_.push_back({to, at->at, encode_envelope(Envelope{at->body})});
}

void Connection::agent_acts(ActionList actions) {
    // The list that comes back from the check, not the machine's raw one, is what gets recorded,
    // sent and searched for Open and Prompt.
    actions = check_agent_actions(*agent, std::move(actions), slot, harness_.slot_flag_, agent_summary);
    steps.push_back({Side::Agent, harness_.now_, actions});
    for (const auto& a : actions) carry(Side::Agent, a);
    // The admission remembers a controller that got in.
    if (holds<action::Open>(actions) && holds_session_slot(slot)) harness_.trust_->remember(agent->peer.identity_key);
    // Prompts come after the sending loop, so messages of this list are queued ahead of those the
    // answer brings.
    if (!holds<action::Prompt>(actions)) return;
    if (!harness_.options_.prompt_callback) {
        agent_acts(answer_agent_prompt(*agent, false));
        return;
    }
    // As the agent session asks: the summary's texts cleaned first.
    auto summary = agent_summary.get().value_or(PeerSummary{});
    PromptRequest request;
    request.name = sanitize_peer_text(summary.name);
    if (summary.account) request.account = sanitize_peer_text(*summary.account);
    request.address = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.50"), 50000);
    request.key = agent->peer.identity_key;
    request.permissions = summary.permissions;
    request.known = agent->peer.known;
    prompts.push_back(request);
    // The PromptAnswer is kept as a member because the coroutine started below works on it after
    // this function has returned.
    prompt_answer_.emplace(harness_.prompt_.function()(request));
    // The outer optional is empty until the wait ends; the inner one is empty when it ended
    // without an answer. The callback holds its own shared pointer, so it can still write after
    // the connection has dropped its copy.
    prompt_result_ = std::make_shared<std::optional<std::optional<bool>>>();
    boost::asio::co_spawn(harness_.io_, prompt_answer_->receive(),
                          [result = prompt_result_](std::exception_ptr, std::optional<bool> answer) {
                              *result = answer;
                          });
    // The answer takes effect in a later pump_one(), which polls the io_context; the agent does
    // not step here.
    if (auto_answer_) harness_.prompt_.answer(*auto_answer_);
}

void Connection::controller_acts(ActionList actions) {
    actions = record_controller_open(*controller, std::move(actions), controller_summary);
    steps.push_back({Side::Controller, harness_.now_, actions});
    for (const auto& a : actions) carry(Side::Controller, a);
}

void Connection::deliver(const InFlight& message) {
    auto decoded = decode_envelope(message.wire);
    if (!decoded) std::abort();  // both machines only send what encodes
    // Arrivals count messages without a body too, while received_ skips them, so the two lists can
    // differ in length. The machine is still stepped with the empty body.
    arrivals_.emplace_back(message.to, harness_.now_);
    if (decoded->body) received_.emplace_back(message.to, *decoded->body);
    if (message.to == Side::Controller) {
        controller_acts(step_controller_handshake(*controller, decoded->body, harness_.now_));
        return;
    }
    // The slot is looked at once, on the first message to the agent, which is then dropped
    // unprocessed if the host is taken. A session that takes the slot later is not noticed here.
    if (!agent_got_first_) {
        agent_got_first_ = true;
        // Another session holds the host: busy before any step.
        if (slot_taken(harness_.slot_flag_)) {
            steps.push_back({Side::Agent, harness_.now_, fail_busy()});
            // Iterating over steps.back() works because carry() appends to in_flight_ and leaves
            // steps alone.
            for (const auto& a : steps.back().actions) carry(Side::Agent, a);
            agent->state = AgentHandshake::Done{};
            return;
        }
    }
    agent_acts(step_agent_handshake(*agent, decoded->body, harness_.now_));
}

// Does at most one thing per call, and a prompt answer goes before any message. With a prompt
// still open, messages keep flowing; once the queue is empty it returns false, and run() stops
// until the test answers.
bool Connection::pump_one() {
    if (prompt_result_) {
        // An io_context that ran out of work stays stopped, and poll() would then return without
        // running anything, so it is restarted each time.
        harness_.io_.restart();
        harness_.io_.poll();
        if (prompt_result_->has_value()) {
            // A wait that ended without an answer counts as no.
            bool yes = prompt_result_->value().value_or(false);
            // Cleared before the agent steps: its next actions may hold another prompt, whose new
            // state a later reset would wipe out.
            prompt_result_.reset();
            prompt_answer_.reset();
            agent_acts(answer_agent_prompt(*agent, yes));
            return true;
        }
    }
    if (in_flight_.empty()) return false;
    // Taken off the queue before delivery, since delivering usually appends replies to the same
    // queue.
    InFlight message = std::move(in_flight_.front());
    in_flight_.pop_front();
    // The sending driver waits for the instant before it sends.
    if (message.due > harness_.now_) {
        // The wait is worked out before now_ is overwritten. The wall clock moves by whole seconds
        // only: a wait of 1500 ms moves now_ by 1.5 s and wall_ by 1.
        auto wait = message.due - harness_.now_;
        harness_.now_ = message.due;
        harness_.wall_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    }
    deliver(message);
    return true;
}

void Connection::run() {
    while (pump_one()) {
    }
}

// Either machine can be absent after a failed start. Empty lists are dropped here so that quiet
// seconds add no lines to the transcript.
void Connection::tick() {
    if (agent) {
        auto actions = agent_handshake_timeout(*agent, harness_.now_);
        if (!actions.empty()) agent_acts(std::move(actions));
    }
    if (controller) {
        auto actions = controller_handshake_timeout(*controller, harness_.now_);
        if (!actions.empty()) controller_acts(std::move(actions));
    }
}

void Connection::idle(std::chrono::seconds duration) {
    run();
    // Counts only its own seconds: idle(3s) ticks three times, but a delayed message delivered by
    // run() moves the clocks further on top. A duration of zero just runs.
    for (auto waited = 0s; waited < duration; waited += 1s) {
        harness_.advance(1s);
        tick();
        run();
    }
}

void Connection::send_to_agent(const std::optional<EnvelopeBody>& body) {
    // Goes behind whatever is already in flight, and run() delivers that first. An empty body
    // sends an envelope without one. As a first message it also triggers the busy check.
    in_flight_.push_back({Side::Agent, harness_.now_, encode_envelope(Envelope{body})});
    run();
}

void Connection::send_to_controller(const std::optional<EnvelopeBody>& body) {
    in_flight_.push_back({Side::Controller, harness_.now_, encode_envelope(Envelope{body})});
    run();
}

void Connection::answer_prompt(bool yes) {
    harness_.prompt_.answer(yes);
    run();
}

std::vector<std::string> Connection::transcript() const {
    std::vector<std::string> out;
    for (const auto& step : steps) {
        std::string line = step.side == Side::Agent ? "agent: " : "controller: ";
        // Delays print relative to the step's own instant, so a transcript does not depend on the
        // absolute clock. An empty action list from a delivered message leaves just "agent: " or
        // "controller: ".
        for (std::size_t i = 0; i < step.actions.size(); ++i)
            line += (i ? ", " : "") + describe(step.actions[i], step.at);
        out.push_back(std::move(line));
    }
    return out;
}

namespace {
// Open carries permissions while the other type used here, Fail, carries a code; if constexpr
// compiles just the member that the type has. The search follows the recorded order, so later
// matches are ignored.
template <typename A>
std::optional<std::uint32_t> first_of(const std::vector<Step>& steps, Side side) {
    for (const auto& step : steps) {
        if (step.side != side) continue;
        for (const auto& a : step.actions)
            if (auto* found = std::get_if<A>(&a)) {
                if constexpr (std::is_same_v<A, action::Open>)
                    return found->permissions;
                else
                    return found->code;
            }
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::uint32_t> Connection::opened(Side side) const { return first_of<action::Open>(steps, side); }
std::optional<std::uint32_t> Connection::failed(Side side) const { return first_of<action::Fail>(steps, side); }

// Bodies are copied out as decoded from the wire. Messages without a body are missing here, so an
// index need not match the same index in arrivals().
std::vector<EnvelopeBody> Connection::received(Side side) const {
    std::vector<EnvelopeBody> out;
    for (const auto& [to, body] : received_)
        if (to == side) out.push_back(body);
    return out;
}

// Gives the clock at delivery, after any wait for a due instant, and not the time at which the
// message was queued.
std::vector<Instant> Connection::arrivals(Side side) const {
    std::vector<Instant> out;
    for (const auto& [to, at] : arrivals_)
        if (to == side) out.push_back(at);
    return out;
}

}  // namespace bv::session::testing
