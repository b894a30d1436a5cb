// The agent and controller handshakes back to back through the in-memory
// harness, and single machines fed by hand where only one end matters.

#include "support/handshake_harness.hpp"

#include <bv/session/peer_text.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace bv::session::testing {
namespace {

using namespace std::chrono_literals;
using Side = Step::Side;
using Lines = std::vector<std::string>;

constexpr auto agent_side = Side::Agent;
constexpr auto controller_side = Side::Controller;
const std::string target_address = "192.0.2.7:47810";
// Has to equal the status text character for character, since the transcript is compared as
// strings.
const std::string pin_changed_text = "the pin changed since the decision (another window or process); decide again";

// No list holds anything after its Fail.
void expect_fail_last(const Connection& c) {
    for (const auto& step : c.steps)
        for (std::size_t i = 0; i + 1 < step.actions.size(); ++i)
            EXPECT_FALSE(std::holds_alternative<action::Fail>(step.actions[i])) << "action after Fail";
}

// The last n lines of the transcript.
Lines tail(const Connection& c, std::size_t n) {
    // Taking the smaller of the two counts keeps the start iterator inside the list when the
    // transcript is shorter than n.
    Lines all = c.transcript();
    return Lines(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
}

// Scheduled sends are shown relative to the given time, so an answer due one second later reads
// "SendAt +1000ms" whatever the clock says.
Lines describe_list(const ActionList& list, Instant at) {
    Lines out;
    for (const auto& a : list) out.push_back(describe(a, at));
    return out;
}

// Options for a controller that holds an account grant. The callback signs a fresh grant for the
// binding of the connection that asks. It keeps references to the harness and the controller, so
// both must outlive the connection.
ConnectOptions with_grant(HandshakeHarness& h, const ControllerSide& controller) {
    ConnectOptions o;
    o.settings.target_partner_id = harness_partner_id;
    o.grant = [&h, &controller](const BindingValue& binding) {
        return std::optional(h.root().sign_grant(h.grant_for(controller, binding)));
    };
    return o;
}

// The password exchange up to the controller's AuthPasswordFinish, then `rest`.
Lines password_login(const std::string& finish, Lines rest) {
    // Method 1 is the password and 2 the account grant throughout these transcripts. The finish
    // text carries the record number the controller reports, with "without ke3" added when it has
    // no proof to send.
    Lines out = {
        "controller: Send Hello methods 1",
        "agent: Send HelloAck method 1",
        "controller: Send AuthPasswordStart",
        "agent: Send AuthPasswordResponse",
        "controller: Send AuthPasswordFinish " + finish,
    };
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// After a wrong password the controller still sends its finish, with record 0 and no proof. The
// agent answers with status 3, scheduled one second after AuthPasswordStart, and both ends fail
// with code 6.
const Lines wrong_password =
    password_login("record 0 without ke3", {"agent: SendAt +1000ms AuthResult 3, Fail 6", "controller: Fail 6"});

// ---------------------------------------------------------------------------
// Password login

TEST(PasswordLogin, AcceptedByThePersonOpensBothEndsAndPins) {
    // 0x0F3 is 243, the number in the transcript. It differs from the 511 seen with default
    // settings, so the test shows that the host's own limit reaches both ends.
    HandshakeHarness h({.allowed_permissions = 0x0F3});
    auto controller = h.new_controller();
    auto c = h.connect(controller);
    ASSERT_FALSE(c->start_error);
    EXPECT_EQ(c->trust, Trust::Unknown);
    c->run();

    // Steps are listed in the order in which they were handled. The person's answer comes while
    // AuthResult 2 is still on its way, so the agent opens before the controller reports that it
    // is waiting.
    EXPECT_EQ(c->transcript(), password_login("record 1", {
                                   "agent: Send AuthResult 2, Prompt",
                                   "agent: Send AuthResult 1 permissions 243, Open 243",
                                   "controller: Waiting",
                                   "controller: Open 243",
                               }));
    EXPECT_EQ(c->opened(agent_side), 0x0F3u);
    EXPECT_EQ(c->opened(controller_side), 0x0F3u);
    // The controller connected by address, so the pin is stored under the address and not under a
    // partner id.
    EXPECT_EQ(h.pin(crypto::PinKey::address(target_address)), h.agent_key());
    EXPECT_TRUE(h.trust().is_known(controller.key()));
    // The slot stays taken for as long as the session is open; this is what makes other logins
    // busy.
    EXPECT_TRUE(holds_session_slot(c->slot));

    ASSERT_EQ(c->prompts.size(), 1u);
    EXPECT_EQ(c->prompts[0].name, "Office laptop");
    EXPECT_EQ(c->prompts[0].permissions, 0x0F3u);
    EXPECT_EQ(c->prompts[0].key, controller.key());
    EXPECT_FALSE(c->prompts[0].known);
    auto agent_view = c->agent_summary.get();
    ASSERT_TRUE(agent_view);
    // The agent's view of the controller: name, capabilities, no account because a password was
    // used, and the permissions. The controller's view of the agent carries 0 for the permissions.
    EXPECT_EQ(*agent_view, (PeerSummary{"Office laptop", {"video-h264/1", "input/1"}, std::nullopt, 0x0F3}));
    EXPECT_EQ(c->controller_summary.get(), (PeerSummary{"Front desk", {"video-h264/1", "cursor-shape/1"}, {}, 0}));
    expect_fail_last(*c);
}

TEST(PasswordLogin, DeclinedByThePerson) {
    HandshakeHarness h;
    auto controller = h.new_controller();
    ConnectOptions o;
    o.answer = false;
    auto c = h.connect(controller, o);
    c->run();
    EXPECT_EQ(tail(*c, 3), (Lines{"agent: Send AuthResult 5, Fail 7", "controller: Waiting", "controller: Fail 7"}));
    // A declined login leaves no trace: no pin at the controller, no remembered key at the host,
    // and a free session slot.
    EXPECT_EQ(h.pin(crypto::PinKey::address(target_address)), std::nullopt);
    EXPECT_FALSE(h.trust().is_known(controller.key()));
    EXPECT_FALSE(slot_taken(h.slot_flag()));
}

// A host that has no way to ask must not open. The login ends like one declined by a person, with
// code 7 on both ends.
TEST(PasswordLogin, WithoutPromptCallbackTheAnswerIsNo) {
    HandshakeHarness h({.prompt_callback = false});
    auto c = h.connect(h.new_controller());
    c->run();
    EXPECT_EQ(c->failed(agent_side), 7u);
    EXPECT_EQ(c->failed(controller_side), 7u);
    EXPECT_TRUE(c->prompts.empty());
}

TEST(PasswordLogin, PresetUnattendedOpensWithoutAsking) {
    HandshakeHarness h({.preset_unattended = true, .preset_password = true});
    ConnectOptions o;
    // The preset password matches record 2, where the other tests match record 1. With unattended
    // access on, that record opens without AuthResult 2 and without a prompt.
    o.password = std::string(harness_preset_password);
    auto c = h.connect(h.new_controller(), o);
    c->run();
    EXPECT_EQ(c->transcript(), password_login("record 2", {"agent: Send AuthResult 1 permissions 511, Open 511",
                                                           "controller: Open 511"}));
    EXPECT_TRUE(c->prompts.empty());
}

// Five wrong passwords from two controllers the host does not know fill the
// one shared record; the sixth attempt starts the lock, and later Hellos are
// refused before any key exchange, also after the host re-reads its file.
// A controller the host knows keeps its own record.
TEST(PasswordLogin, TooManyWrongPasswordsLockTheSharedRecord) {
    HandshakeHarness h;
    // Two controllers take turns (0, 1, 0, 1, 0), which shows that the attempts of unknown keys
    // add up in one record rather than one per key.
    ControllerSide unknown[] = {h.new_controller(), h.new_controller()};
    ConnectOptions wrong;
    wrong.password = "not the password";

    for (int i = 0; i < 5; ++i) {
        auto c = h.connect(unknown[i % 2], wrong);
        c->run();
        ASSERT_EQ(c->transcript(), wrong_password) << "attempt " << i;
        // Answered one second after AuthPasswordStart arrived.
        auto at_agent = c->arrivals(agent_side);
        auto at_controller = c->arrivals(controller_side);
        // The agent receives Hello, AuthPasswordStart and AuthPasswordFinish; the controller
        // receives HelloAck, AuthPasswordResponse and AuthResult. Index 1 on one side and 2 on the
        // other are therefore the start and its final answer.
        ASSERT_EQ(at_agent.size(), 3u);
        ASSERT_EQ(at_controller.size(), 3u);
        EXPECT_EQ(at_controller[2] - at_agent[1], 1s);
        EXPECT_EQ(h.lockout_record(crypto::LockoutKey::unknown()).attempts.size(), std::size_t(i + 1));
        h.advance(10s);
    }

    // The sixth Hello still passes, since no lock exists yet. The lock begins at AuthPasswordStart
    // and runs 1800 seconds; no response is sent, so the password is not tested.
    auto sixth = h.connect(unknown[0], wrong);
    sixth->run();
    EXPECT_EQ(sixth->transcript(), (Lines{
                                       "controller: Send Hello methods 1",
                                       "agent: Send HelloAck method 1",
                                       "controller: Send AuthPasswordStart",
                                       "agent: Send AuthResult 4 after 1800, Fail 4",
                                       "controller: Refused reason 4 after 1800, Fail 4",
                                   }));

    // The remaining time counts down from the sixth attempt: 1800 - 100 = 1700 here, and 1700 -
    // 200 = 1500 after the reload below.
    h.advance(100s);
    auto seventh = h.connect(unknown[1]);
    seventh->run();
    EXPECT_EQ(seventh->transcript(), (Lines{
                                         "controller: Send Hello methods 1",
                                         "agent: Send HelloAck refusal 4 after 1700, Fail 4",
                                         "controller: Refused reason 4 after 1700, Fail 4",
                                     }));

    h.reload_lockout();
    h.advance(200s);
    auto after_restart = h.connect(h.new_controller());
    after_restart->run();
    // Even a controller that never tried before is refused, because the lock belongs to the record
    // shared by unknown keys.
    EXPECT_EQ(after_restart->transcript()[1], "agent: Send HelloAck refusal 4 after 1500, Fail 4");

    auto known = h.new_controller();
    h.trust().remember(known.key());
    auto own_record = h.connect(known);
    own_record->pump_one();
    EXPECT_EQ(own_record->transcript()[1], "agent: Send HelloAck method 1");
    // Only the Hello was handled, and a Hello alone counts no attempt; counting starts with
    // AuthPasswordStart.
    EXPECT_TRUE(h.lockout_record(crypto::LockoutKey::known(known.key())).empty());
}

TEST(PasswordLogin, LateFinishGetsItsAnswerAtOnce) {
    HandshakeHarness h;
    ConnectOptions wrong;
    wrong.password = "not the password";
    auto c = h.connect(h.new_controller(), wrong);
    // The four steps are Hello, HelloAck, AuthPasswordStart and AuthPasswordResponse.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c->pump_one());  // AuthPasswordFinish is in flight now
    h.advance(3s);
    c->run();
    // The answer was due one second after the start, but the finish arrived three seconds after
    // it. The due time is thus two seconds in the past and the message leaves without further
    // delay.
    EXPECT_EQ(c->transcript()[5], "agent: SendAt -2000ms AuthResult 3, Fail 6");
    EXPECT_EQ(c->arrivals(controller_side).back(), h.now());
}

TEST(PasswordLogin, ClosingBeforeTheFinishLeavesACountedAttempt) {
    HandshakeHarness h;
    auto c = h.connect(h.new_controller());
    // The three steps are Hello, HelloAck and AuthPasswordStart. The attempt is now counted and
    // the record is in use until this handshake ends.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->pump_one());  // the agent answered AuthPasswordStart
    ASSERT_TRUE(std::holds_alternative<AgentHandshake::AwaitPasswordFinish>(c->agent->state));

    // A second login of the same key while this one is under way is busy.
    auto second = h.connect(h.new_controller());
    second->run();
    // Both controllers are unknown to the host, so they share a record. The second gets past Hello
    // and is turned away with code 5 at AuthPasswordStart, the step that needs the record.
    EXPECT_EQ(second->transcript()[3], "agent: Send ErrorMessage 5, Fail 5");
    EXPECT_EQ(second->failed(controller_side), 5u);

    // Destroying the handshake frees the record for others but does not take the attempt back;
    // otherwise closing early would allow unlimited guesses.
    c->agent.reset();  // the connection closed
    auto record = h.lockout_record(crypto::LockoutKey::unknown());
    EXPECT_EQ(record.attempts, (std::vector<std::uint64_t>{h.wall()}));
    auto third = h.connect(h.new_controller());
    third->run();
    EXPECT_EQ(third->opened(controller_side), 0x1FFu);
    EXPECT_TRUE(h.lockout_record(crypto::LockoutKey::unknown()).empty());  // a success clears it
}

TEST(PasswordLogin, TheSecondStretchingRunsWhereTheControllersDriverSays) {
    HandshakeHarness h;
    std::vector<std::thread> started;
    ConnectOptions o;
    // The callback only starts the work on a thread and returns, so the handshake has to accept a
    // result that is delivered later and from another thread.
    o.stretch_elsewhere = [&](std::function<void()> work) { started.emplace_back(std::move(work)); };
    auto c = h.connect(h.new_controller(), o);
    c->run();
    // Each thread must be joined before the vector goes away, because destroying a joinable
    // std::thread ends the program.
    for (auto& thread : started) thread.join();
    EXPECT_EQ(c->opened(controller_side), 0x1FFu);
    EXPECT_EQ(started.size(), 1u);
}

TEST(PasswordLogin, APeerQuietWithAnAttemptInFlightIsCutAfterThePasswordFinishLimit) {
    HandshakeHarness h;
    auto c = h.connect(h.new_controller());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->pump_one());  // the agent answered AuthPasswordStart
    ASSERT_TRUE(std::holds_alternative<AgentHandshake::AwaitPasswordFinish>(c->agent->state));
    // The limit runs from the arrival of AuthPasswordStart, the last message the agent received.
    // One second before the limit nothing happens; exactly at the limit the handshake fails.
    const auto started = c->arrivals(agent_side).back();
    EXPECT_TRUE(agent_handshake_timeout(*c->agent, started + password_finish_limit - 1s).empty());
    EXPECT_EQ(describe_list(agent_handshake_timeout(*c->agent, started + password_finish_limit), h.now()),
              (Lines{"Send ErrorMessage 1", "Fail 1"}));

    // The shared record is free again; the cut attempt stays counted.
    EXPECT_EQ(h.lockout_record(crypto::LockoutKey::unknown()).attempts, (std::vector<std::uint64_t>{h.wall()}));
    auto next = h.connect(h.new_controller());
    next->run();
    EXPECT_EQ(next->opened(controller_side), 0x1FFu);
}

// A controller whose Hello the agent answered, then another one that logs
// in and holds the host (its session still running), then the first one
// going on.
struct TwoLogins {
    // Kept alive by the caller, because destroying this connection would end its session and free
    // the slot the test needs taken.
    std::unique_ptr<Connection> running;
    std::unique_ptr<Connection> second;
};
// The order matters: the second controller's Hello is answered while the host is still idle, so it
// gets past the early busy check. It then meets the running session only at the end of its login.
TwoLogins login_during_session(HandshakeHarness& h, const ConnectOptions& o) {
    auto second = h.connect(h.new_controller(), o);
    EXPECT_TRUE(second->pump_one());  // Hello answered; AuthPasswordStart in flight
    auto running = h.connect(h.new_controller(), o);
    running->run();
    EXPECT_EQ(running->opened(agent_side), 0x1FFu);
    second->run();
    return {std::move(running), std::move(second)};
}

// A login waiting for the person's answer.
std::unique_ptr<Connection> asking_person(HandshakeHarness& h) {
    ConnectOptions o;
    // No answer is given, so run() stops once nothing is left to deliver, with the agent still in
    // its Asking state.
    o.answer = std::nullopt;
    auto c = h.connect(h.new_controller(), o);
    c->run();
    EXPECT_TRUE(std::holds_alternative<AgentHandshake::Asking>(c->agent->state));
    return c;
}

TEST(PasswordLogin, SecondControllerFinishingDuringASessionIsBusy) {
    HandshakeHarness h;
    auto [running, second] = login_during_session(h, {});
    // The password was right and the finish was accepted as record 1, but the slot is taken. The
    // login ends as busy, and the person at the host is not asked.
    EXPECT_EQ(second->transcript(), password_login("record 1", {"agent: Send ErrorMessage 5, Fail 5", "controller: Fail 5"}));
    EXPECT_TRUE(second->prompts.empty());

    // One that starts while the session runs is busy before any step.
    auto third = h.connect(h.new_controller());
    third->run();
    EXPECT_EQ(third->transcript()[1], "agent: Send ErrorMessage 5, Fail 5");
}

TEST(PasswordLogin, UnattendedOpenWhileASessionRunsIsBusy) {
    HandshakeHarness h({.preset_unattended = true, .preset_password = true});
    ConnectOptions o;
    o.password = std::string(harness_preset_password);
    auto [running, second] = login_during_session(h, o);
    EXPECT_EQ(tail(*second, 2), (Lines{"agent: Send ErrorMessage 5, Fail 5", "controller: Fail 5"}));
    // Unattended access skips the prompt but not the slot: the second login fails as busy and must
    // not end up holding it.
    EXPECT_FALSE(holds_session_slot(second->slot));
}

TEST(PasswordLogin, MessageWhileAskingIsAProtocolError) {
    HandshakeHarness h;
    auto c = asking_person(h);
    // Nothing is expected from the controller while the person decides, so even a well-formed
    // message ends the login with code 1.
    c->send_to_agent(End{0});
    EXPECT_EQ(tail(*c, 2), (Lines{"agent: Send ErrorMessage 1, Fail 1", "controller: Fail 1"}));
}

TEST(PasswordLogin, AnswerAfterThePromptDeadlineHasNoEffect) {
    HandshakeHarness h;
    auto c = asking_person(h);
    // The controller waits 90 seconds from the moment it learns that a person is asked, longer
    // than the agent's 60-second prompt. The agent's refusal therefore arrives before the
    // controller gives up by itself.
    EXPECT_EQ(c->controller->step_deadline, c->arrivals(controller_side).back() + 90s);
    c->idle(59s);
    // At 59 seconds the prompt is still open; the single second below reaches the limit, which
    // counts as a no.
    EXPECT_FALSE(c->failed(agent_side));
    c->idle(1s);
    EXPECT_EQ(tail(*c, 2), (Lines{"agent: Send AuthResult 5, Fail 7", "controller: Fail 7"}));
    c->answer_prompt(true);
    EXPECT_EQ(c->transcript().back(), "agent: ");  // the late yes gives an empty list
    // The same call made directly on the agent also gives nothing, so a late yes can neither open
    // the session nor take the slot.
    EXPECT_TRUE(answer_agent_prompt(*c->agent, true).empty());
    EXPECT_FALSE(c->opened(agent_side));
    EXPECT_FALSE(slot_taken(h.slot_flag()));
}

TEST(PasswordLogin, AfterOpenEndIsDeliveredAndErrorMessageEnds) {
    HandshakeHarness h;
    auto c = h.connect(h.new_controller());
    c->run();
    ASSERT_TRUE(c->agent->is_open());
    // Only the steps from here on are compared, so the login itself stays out of the expected
    // list.
    auto before = c->steps.size();
    c->send_to_agent(End{3});
    c->send_to_agent(Hello{});
    c->send_to_controller(End{0});
    // Ends the agent's side without a reply, and code 0 is reported as 1. Whatever the agent
    // receives afterwards gives an empty list.
    c->send_to_agent(ErrorMessage{0});
    c->send_to_agent(End{3});
    // A message without a known body is a protocol error after opening too. The controller's
    // ErrorMessage reaches an agent that has already ended, which adds the second empty agent
    // line.
    c->send_to_controller(std::nullopt);
    c->send_to_controller(End{0});
    EXPECT_EQ(tail(*c, c->steps.size() - before), (Lines{"agent: Deliver End 3", "agent: Deliver Hello methods ", "controller: Deliver End 0",
                           "agent: Fail 1", "agent: ", "controller: Send ErrorMessage 1, Fail 1", "agent: ",
                           "controller: "}));
}

TEST(PasswordLogin, PeerNameIsCleanedBeforeThePrompt) {
    HandshakeHarness h;
    ConnectOptions o;
    // The three escaped bytes are U+202E, which reverses the display order of the text after it.
    // The literal is split because the following e is a hex digit and would be read as part of the
    // last escape.
    o.settings.controller_name = "Admin\xe2\x80\xae" "exe.txt";
    auto c = h.connect(h.new_controller(), o);
    c->run();
    ASSERT_EQ(c->prompts.size(), 1u);
    // The three bytes are one character and become a single question mark.
    EXPECT_EQ(c->prompts[0].name, "Admin?exe.txt");
    EXPECT_EQ(c->prompts[0].name, sanitize_peer_text(o.settings.controller_name));
}

// ---------------------------------------------------------------------------
// Account grants

TEST(Grant, ValidGrantOpensWithTheGrantedPermissions) {
    HandshakeHarness h({.partner_id = harness_partner_id, .grants = true, .allowed_permissions = 0x0FF});
    auto controller = h.new_controller();
    auto c = h.connect(controller, with_grant(h, controller));
    c->run();
    // The controller offers 2 before 1, and the host, which has grant settings, chooses 2. The
    // login then takes one message less in each direction than a password login.
    EXPECT_EQ(c->transcript(), (Lines{
                                   "controller: Send Hello methods 2,1",
                                   "agent: Send HelloAck method 2",
                                   "controller: Send AuthGrant",
                                   "agent: Account alice@example.org 42, Send AuthResult 1 permissions 255, Open 255",
                                   "controller: Open 255",
                               }));
    EXPECT_EQ(c->agent_summary.get()->account, "alice@example.org");
    // The target was given by partner id, so the pin is filed under that id.
    EXPECT_EQ(h.pin(crypto::PinKey::partner(harness_partner_id)), h.agent_key());
}

TEST(Grant, AskingThePersonKeepsTheControllerWaitingNinetySeconds) {
    HandshakeHarness h({.partner_id = harness_partner_id, .grants = true, .ask_person_for_grants = true});
    auto controller = h.new_controller();
    auto o = with_grant(h, controller);
    o.answer = std::nullopt;
    auto c = h.connect(controller, o);
    c->run();
    EXPECT_EQ(c->controller->step_deadline, h.now() + 90s);
    // Fifty seconds is inside both the person's 60 seconds and the controller's 90, so neither
    // side may have given up.
    c->idle(50s);
    EXPECT_FALSE(c->failed(controller_side));
    c->answer_prompt(true);
    EXPECT_EQ(c->transcript(), (Lines{
                                   "controller: Send Hello methods 2,1",
                                   "agent: Send HelloAck method 2",
                                   "controller: Send AuthGrant",
                                   "agent: Account alice@example.org 42, Send AuthResult 2, Prompt",
                                   "controller: Waiting",
                                   "agent: Send AuthResult 1 permissions 511, Open 511",
                                   "controller: Open 511",
                               }));
    // Checked access makes the test fail with an exception if no prompt was shown.
    EXPECT_EQ(c->prompts.at(0).account, "alice@example.org");
}

// One way to spoil a grant that would otherwise be accepted. The change is applied before signing,
// so the signature stays valid and only the changed field can cause the refusal.
struct GrantCase {
    const char* label;
    std::function<void(crypto::AccountGrant&, const HandshakeHarness&)> change;
};

class RefusedGrant : public ::testing::TestWithParam<GrantCase> {};

TEST_P(RefusedGrant, AnswersWrongOneSecondLater) {
    HandshakeHarness h({.partner_id = harness_partner_id, .grants = true});
    auto controller = h.new_controller();
    ConnectOptions o = with_grant(h, controller);
    o.grant = [&](const BindingValue& binding) {
        auto g = h.grant_for(controller, binding);
        GetParam().change(g, h);
        return std::optional(h.root().sign_grant(g));
    };
    auto c = h.connect(controller, o);
    c->run();
    // The transcript is the same for every case and equals the answer to a wrong password: status
    // 3 after one second. The controller does not learn which check failed.
    EXPECT_EQ(c->transcript(), (Lines{
                                   "controller: Send Hello methods 2,1",
                                   "agent: Send HelloAck method 2",
                                   "controller: Send AuthGrant",
                                   "agent: SendAt +1000ms AuthResult 3, Fail 6",
                                   "controller: Fail 6",
                               }));
}

// Each case changes a single property. Flipping one bit or adding 1 is enough, since keys, ids and
// the binding have to match exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedGrant,
    ::testing::Values(
        GrantCase{"another_connection", [](auto& g, auto&) { g.auth_binding[0] ^= 1; }},
        GrantCase{"expired",
                  [](auto& g, const auto& h) {
                      // past the two minutes of clock skew allowed
                      g.issued_at = h.wall() - 151;
                      // 121 seconds ago is one second beyond the 120 seconds allowed for clocks
                      // that differ.
                      g.expires_at = h.wall() - 121;
                  }},
        GrantCase{"another_controller", [](auto& g, auto&) { g.controller_identity_key[5] ^= 1; }},
        GrantCase{"another_partner", [](auto& g, auto&) { g.target_partner_id += 1; }},
        GrantCase{"another_host_key", [](auto& g, auto&) { g.target_identity_key[0] ^= 1; }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Grant, ReplayedGrantIsRefused) {
    HandshakeHarness h({.partner_id = harness_partner_id, .grants = true});
    auto controller = h.new_controller();
    // Declared before the callbacks that refer to it, and filled when the first login asks for its
    // grant. It must hold a value before the two later callbacks run.
    std::optional<crypto::AccountGrant> first_grant;
    ConnectOptions o = with_grant(h, controller);
    o.grant = [&](const BindingValue& binding) {
        first_grant = h.grant_for(controller, binding);
        return std::optional(h.root().sign_grant(*first_grant));
    };
    auto first = h.connect(controller, o);
    first->run();
    ASSERT_EQ(first->opened(controller_side), 0x1FFu);
    // Frees the session slot; otherwise the repeated logins would be refused as busy and would
    // prove nothing about replay.
    first.reset();  // that session ended
    h.advance(2s);

    // The very same envelope on another connection, and one made for the
    // new connection but carrying a nonce already seen.
    ConnectOptions same = with_grant(h, controller);
    // Ignores the new binding on purpose, so the grant still carries the binding of the first
    // connection.
    same.grant = [&](const BindingValue&) { return std::optional(h.root().sign_grant(*first_grant)); };
    ConnectOptions same_nonce = with_grant(h, controller);
    same_nonce.grant = [&](const BindingValue& binding) {
        auto g = h.grant_for(controller, binding);
        // Everything else matches the new connection, so only the remembered nonce can cause the
        // refusal.
        g.nonce = first_grant->nonce;
        return std::optional(h.root().sign_grant(g));
    };
    for (auto* options : {&same, &same_nonce}) {
        auto again = h.connect(controller, *options);
        again->run();
        // Stops before the element access below if the login took an unexpected course, and prints
        // what happened.
        ASSERT_EQ(again->transcript().size(), 5u) << ::testing::PrintToString(again->transcript());
        EXPECT_EQ(again->transcript()[3], "agent: SendAt +1000ms AuthResult 3, Fail 6");
        EXPECT_EQ(again->failed(controller_side), 6u);
    }
}

TEST(Grant, OfferingBothMethodsFallsBackToThePassword) {
    HandshakeHarness h;  // no grant settings
    auto controller = h.new_controller();
    auto o = with_grant(h, controller);
    // The host has no partner id in this setup, so the target must be 0; any other target would be
    // refused with reason 8 before a method is chosen.
    o.settings.target_partner_id = 0;
    auto c = h.connect(controller, o);
    c->run();
    EXPECT_EQ(c->transcript()[1], "agent: Send HelloAck method 1");
    EXPECT_EQ(c->opened(controller_side), 0x1FFu);
}

TEST(Grant, PasswordNeededWhenOnlyAGrantIsHeld) {
    HandshakeHarness h;
    auto controller = h.new_controller();
    auto o = with_grant(h, controller);
    o.settings.target_partner_id = 0;
    // The controller still lists method 1 without having a password. When the host picks it, the
    // controller reports PasswordNeeded to its own side, so that a password can be asked for, and
    // ends with code 6.
    o.password.clear();
    auto c = h.connect(controller, o);
    c->run();
    EXPECT_EQ(c->transcript(), (Lines{
                                   "controller: Send Hello methods 2,1",
                                   "agent: Send HelloAck method 1",
                                   "controller: Send ErrorMessage 6, PasswordNeeded, Fail 6",
                                   "agent: Fail 6",
                               }));
}

// ---------------------------------------------------------------------------
// Refusals at Hello

TEST(Hello, TargetMustBeThisComputersPartnerId) {
    // The host has a partner id but the Hello carries target 0. The reverse, an id sent to a host
    // without one, is a case in the table below and gives the same reason 8.
    HandshakeHarness h({.partner_id = harness_partner_id});
    auto c = h.connect(h.new_controller());  // target 0: an address
    c->run();
    EXPECT_EQ(c->transcript(), (Lines{
                                   "controller: Send Hello methods 1",
                                   "agent: Send HelloAck refusal 8 after 0, Fail 8",
                                   "controller: Refused reason 8 after 0, Fail 8",
                               }));
}

// One change to an otherwise acceptable Hello, with the complete list of actions the agent must
// return.
struct HelloCase {
    const char* label;
    std::function<void(Hello&)> change;
    Lines expected;
};

class AgentHello : public ::testing::TestWithParam<HelloCase> {};

// Feeds the agent directly. The controller's own Hello, made by connect(), is not pumped, so the
// agent is still at its first step when the changed one arrives.
TEST_P(AgentHello, AnswersAsTheRulesSay) {
    HandshakeHarness h;
    auto c = h.connect(h.new_controller());
    Hello hello;
    hello.protocol_version = 1;
    // Taken from the connection, so that the session id is right unless a case alters it.
    hello.session_id = c->session_id;
    hello.controller_name = "x";
    hello.auth_methods = {1};
    GetParam().change(hello);
    EXPECT_EQ(describe_list(step_agent_handshake(*c->agent, hello, h.now()), h.now()), GetParam().expected);
}

const Lines refused_3 = {"Send HelloAck refusal 3 after 0", "Fail 3"};
const Lines protocol_failure = {"Send ErrorMessage 1", "Fail 1"};

// Limits are tested on both sides: a name of 64 characters passes and 65 fails. A list with only
// unknown methods is refused with reason 3, while an empty list is malformed and gives a protocol
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentHello,
    ::testing::Values(
        HelloCase{"password", [](Hello&) {}, {"Send HelloAck method 1"}},
        HelloCase{"only_grant_without_grant_settings", [](Hello& m) { m.auth_methods = {2}; }, refused_3},
        HelloCase{"unknown_method_only", [](Hello& m) { m.auth_methods = {7}; }, refused_3},
        HelloCase{"other_version", [](Hello& m) { m.protocol_version = 2; },
                  {"Send HelloAck refusal 2 after 0", "Fail 2"}},
        HelloCase{"short_session_id", [](Hello& m) { m.session_id.pop_back(); }, protocol_failure},
        HelloCase{"no_methods", [](Hello& m) { m.auth_methods.clear(); }, protocol_failure},
        HelloCase{"name_64_characters", [](Hello& m) { m.controller_name = std::string(64, 'n'); },
                  {"Send HelloAck method 1"}},
        HelloCase{"name_65_characters", [](Hello& m) { m.controller_name = std::string(65, 'n'); }, protocol_failure},
        HelloCase{"empty_capability", [](Hello& m) { m.capabilities = {""}; }, protocol_failure},
        HelloCase{"capability_65_bytes", [](Hello& m) { m.capabilities = {std::string(65, 'c')}; }, protocol_failure},
        HelloCase{"65_capabilities", [](Hello& m) { m.capabilities.assign(65, "c"); }, protocol_failure},
        HelloCase{"partner_id_given_to_computer_without",
                  [](Hello& m) { m.target_partner_id = 5; }, {"Send HelloAck refusal 8 after 0", "Fail 8"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Hello, RefusedControllerIsRefusedWithReasonThree) {
    HandshakeHarness h;
    auto controller = h.new_controller();
    // The refusal is stored for the controller's key, so it takes effect at Hello, before any
    // password step.
    h.trust().refuse(controller.key());
    auto c = h.connect(controller);
    c->run();
    EXPECT_EQ(c->transcript()[1], "agent: Send HelloAck refusal 3 after 0, Fail 3");
}

TEST(Hello, UnusableLockoutStoreRefusesWithReasonTen) {
    HandshakeHarness h;
    // The temporary stream closes at the end of the statement, so the bad contents are on disk
    // before the agent reads them. If the lockout file cannot be read the host refuses, because it
    // could not count attempts.
    std::ofstream(h.lockout_path()) << "not a lockout file\n";
    auto c = h.connect(h.new_controller());
    c->run();
    EXPECT_EQ(c->transcript()[1], "agent: Send HelloAck refusal 10 after 0, Fail 10");
    EXPECT_EQ(c->failed(controller_side), 10u);
}

TEST(Hello, FailedExportEndsWithProtocolError) {
    HandshakeHarness h;
    ConnectOptions o;
    // Without exported key material the agent cannot tie the login to this connection, so it stops
    // with code 1 before offering a method.
    o.agent_exporter_fails = true;
    auto c = h.connect(h.new_controller(), o);
    c->run();
    EXPECT_EQ(c->transcript(), (Lines{"controller: Send Hello methods 1", "agent: Send ErrorMessage 1, Fail 1",
                                      "controller: Fail 1"}));
}

TEST(Hello, AgentStepDeadlineIsThirtySeconds) {
    HandshakeHarness h;
    auto c = h.connect(h.new_controller());
    EXPECT_TRUE(agent_handshake_timeout(*c->agent, h.now() + 29s).empty());
    EXPECT_EQ(describe_list(agent_handshake_timeout(*c->agent, h.now() + 30s), h.now()), protocol_failure);
    // The call above already ended the handshake, so a later timeout adds nothing; the failure is
    // reported once.
    EXPECT_TRUE(agent_handshake_timeout(*c->agent, h.now() + 31s).empty());
}

// ---------------------------------------------------------------------------
// Identity and pins

TEST(Identity, ChangedIdentityIsRefusedUntilAccepted) {
    HandshakeHarness h;
    crypto::PublicKey old_key{};
    // An arbitrary key that differs from the agent's real one, stored as if an earlier login had
    // pinned it.
    old_key.fill(0x5A);
    h.set_pin(crypto::PinKey::address(target_address), old_key);
    auto controller = h.new_controller();

    auto refused = h.connect(controller);
    // The check runs when the connection is set up, so the controller stops before sending a
    // Hello. The error carries both keys, the pinned one first and then the one now presented.
    ASSERT_TRUE(refused->start_error);
    EXPECT_EQ(refused->start_error->display(), "the agent's identity changed");
    EXPECT_EQ(*refused->start_error,
              (DirectConnectError{DirectConnectError::IdentityChanged{old_key, h.agent_key()}}));

    ConnectOptions o;
    // The decision names the exact key that was shown. It lets this connection start, but trust is
    // still Unknown, and the pin is replaced only once the login has succeeded.
    o.accepted_identity = h.agent_key();
    auto accepted = h.connect(controller, o);
    ASSERT_FALSE(accepted->start_error);
    EXPECT_EQ(accepted->trust, Trust::Unknown);
    accepted->run();
    EXPECT_EQ(accepted->opened(controller_side), 0x1FFu);
    EXPECT_EQ(h.pin(crypto::PinKey::address(target_address)), h.agent_key());

    // The next connection needs no decision, since the stored pin now matches.
    auto pinned = h.connect(controller);
    EXPECT_EQ(pinned->trust, Trust::Pinned);
}

TEST(Identity, AcceptingAnotherKeyDoesNotHelp) {
    HandshakeHarness h;
    crypto::PublicKey old_key{};
    old_key.fill(0x5A);
    h.set_pin(crypto::PinKey::address(target_address), old_key);
    ConnectOptions o;
    // Accepts the old key, not the one the agent presents now. An acceptance covers only the key
    // it names, so the change is still refused.
    o.accepted_identity = old_key;
    auto c = h.connect(h.new_controller(), o);
    ASSERT_TRUE(c->start_error);
    EXPECT_TRUE(c->start_error->is<DirectConnectError::IdentityChanged>());
}

TEST(Identity, PinChangedBetweenCheckAndSuccessOpensWithStatus) {
    HandshakeHarness h;
    auto c = h.connect(h.new_controller());  // the check saw no pin
    crypto::PublicKey other{};
    other.fill(0x77);
    // Another key is pinned after the connection passed its check but before the login ends, as a
    // second window might do.
    h.set_pin(crypto::PinKey::address(target_address), other);
    c->run();
    // The session opens all the same, with a status line first. The newer pin is kept, because it
    // may hold somebody's later decision.
    EXPECT_EQ(c->transcript().back(), "controller: Status " + pin_changed_text + ", Open 511");
    EXPECT_EQ(h.pin(crypto::PinKey::address(target_address)), other);
}

TEST(Identity, UnreadablePinStoreStopsBeforeHello) {
    HandshakeHarness h;
    std::ofstream(h.pins().path) << "belvantor-pins v1\nq 1 00\n";
    auto c = h.connect(h.new_controller());
    ASSERT_TRUE(c->start_error);
    EXPECT_EQ(c->start_error->display(), "pin store: pin store unreadable: line 2");
}

struct PinCase {
    const char* label;
    // Negative while the binding is still valid: -3600 means that it expires in one hour.
    std::int64_t since_expiry;  // seconds now lies past the binding's expiry
    std::uint32_t device_kind;
    bool same_partner;
    bool same_key;
    Trust expected;
};

class BindingVouches : public ::testing::TestWithParam<PinCase> {};

TEST_P(BindingVouches, OnlyWithinOneDayAfterExpiry) {
    HandshakeHarness h;
    const auto& p = GetParam();
    ServerBindingSummary binding;
    binding.identity_key = h.agent_key();
    // Flipping one bit yields a different key, while the key presented to check_pin stays the
    // agent's own.
    if (!p.same_key) binding.identity_key[0] ^= 1;
    binding.partner_id = p.same_partner ? harness_partner_id : harness_partner_id + 1;
    binding.device_kind = p.device_kind;
    // Signed arithmetic is needed for negative offsets: subtracting -3600 puts the expiry 3600
    // seconds after now.
    binding.expires_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(h.wall()) - p.since_expiry);
    // No pin has been stored in this harness, so the result depends on the binding alone.
    auto check = check_pin(h.pins(), crypto::PinKey::partner(harness_partner_id), h.agent_key(), binding, h.wall());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->trust, p.expected);
}

// The day of grace includes its last second: 86400 seconds after expiry is still Bound and 86401
// is Unknown. The kind, the partner and the key must each match as well.
INSTANTIATE_TEST_SUITE_P(Table, BindingVouches,
                         ::testing::Values(PinCase{"valid", -3600, 1, true, true, Trust::Bound},
                                           PinCase{"expired_23_hours_ago", 23 * 3600, 1, true, true, Trust::Bound},
                                           PinCase{"expired_one_day_ago", 86400, 1, true, true, Trust::Bound},
                                           PinCase{"one_second_past_grace", 86401, 1, true, true, Trust::Unknown},
                                           PinCase{"expired_25_hours_ago", 25 * 3600, 1, true, true, Trust::Unknown},
                                           PinCase{"other_device_kind", 0, 2, true, true, Trust::Unknown},
                                           PinCase{"other_partner", 0, 1, false, true, Trust::Unknown},
                                           PinCase{"other_key", 0, 1, true, false, Trust::Unknown}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Identity, BoundTargetLogsInAndGetsPinned) {
    HandshakeHarness h({.partner_id = harness_partner_id});
    // Expired 23 hours ago but still within the day of grace, so the login starts as Bound.
    ServerBindingSummary binding{h.agent_key(), h.wall() - 23 * 3600, harness_partner_id, 1};
    ConnectOptions o;
    o.settings.target_partner_id = harness_partner_id;
    o.binding = binding;
    auto c = h.connect(h.new_controller(), o);
    EXPECT_EQ(c->trust, Trust::Bound);
    // An address key never matches a binding.
    EXPECT_EQ(check_pin(h.pins(), crypto::PinKey::address(target_address), h.agent_key(), binding, h.wall())->trust,
              Trust::Unknown);
    c->run();
    // After the login the key is pinned under the partner id, so later connections no longer
    // depend on the binding.
    EXPECT_EQ(h.pin(crypto::PinKey::partner(harness_partner_id)), h.agent_key());
}

// ---------------------------------------------------------------------------
// The controller fed by hand

class ControllerByHand : public ::testing::Test {
protected:
    // A controller holding a grant (so the grant method needs no key
    // exchange), past its Hello.
    void SetUp() override {
        // Some tests call SetUp again to get a fresh connection, because a handshake that has
        // failed answers nothing more.
        auto o = with_grant(h, controller);
        c = h.connect(controller, o);
    }
    // Hands one message straight to the controller and returns its actions as text. The agent is
    // not involved, so a test can send replies that a real one would not. An empty optional stands
    // for a message without a known body.
    Lines step(const std::optional<EnvelopeBody>& body) {
        return describe_list(step_controller_handshake(*c->controller, body, h.now()), h.now());
    }
    static HelloAck accepting(std::uint32_t method, std::uint32_t partner = harness_partner_id) {
        HelloAck ack;
        ack.agent_partner_id = partner;
        ack.agent_name = "Front desk";
        ack.result = method;
        return ack;
    }
    static AuthResult result(std::uint32_t status, std::uint32_t permissions = 0) { return {status, permissions, 0}; }

    // Declared before the connection, so the harness and the controller are destroyed after it;
    // the grant callback refers to both.
    HandshakeHarness h;
    ControllerSide controller = h.new_controller();
    std::unique_ptr<Connection> c;
};

TEST_F(ControllerByHand, RefusalIsPassedOnWithoutReply) {
    HelloAck ack;
    ack.result = Refusal{4, 1800};
    EXPECT_EQ(step(ack), (Lines{"Refused reason 4 after 1800", "Fail 4"}));
    // The first refusal ended the handshake, so the same message a second time gives an empty
    // list.
    EXPECT_TRUE(step(ack).empty());
}

TEST_F(ControllerByHand, AskingThenAcceptedOpensWithNinetySecondDeadline) {
    EXPECT_EQ(step(accepting(2)), (Lines{"Send AuthGrant"}));
    // Status 2 says that a person is being asked. It sends nothing, but it moves the deadline to
    // 90 seconds from now.
    EXPECT_EQ(step(result(2)), (Lines{"Waiting"}));
    EXPECT_EQ(c->controller->step_deadline, h.now() + 90s);
    EXPECT_TRUE(controller_handshake_timeout(*c->controller, h.now() + 89s).empty());
    // The controller opens with the permissions from the result, here 5.
    EXPECT_EQ(step(result(1, 5)), (Lines{"Open 5"}));
}

TEST_F(ControllerByHand, WaitingEndsAtNinetySeconds) {
    step(accepting(2));
    step(result(2));
    // At exactly 90 seconds the wait is over. The controller ends with the protocol code 1, not
    // with the code for a declined login.
    EXPECT_EQ(describe_list(controller_handshake_timeout(*c->controller, h.now() + 90s), h.now()), protocol_failure);
}

// A run of results fed one after another after AuthGrant, and the actions the last one must cause.
struct ResultCase {
    const char* label;
    std::vector<AuthResult> results;
    Lines last;
};

// Only the parameter interface is added, because ControllerByHand already derives from Test;
// TestWithParam would bring in a second Test base.
class ControllerResults : public ControllerByHand, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ControllerResults, FollowTheStatusRules) {
    step(accepting(2));
    Lines last;
    // Only the final list is kept. Earlier results merely bring the handshake into the state the
    // case needs.
    for (const auto& r : GetParam().results) last = step(r);
    EXPECT_EQ(last, GetParam().last);
}

// A status is accepted only where it fits. Wrong is valid before asking, declined only after it,
// and asking may come once. Locked has no place in a grant login, so it counts as a protocol
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, ControllerResults,
    ::testing::Values(ResultCase{"wrong", {{3, 0, 0}}, {"Fail 6"}},
                      ResultCase{"wrong_after_asking_is_protocol", {{2, 0, 0}, {3, 0, 0}}, protocol_failure},
                      ResultCase{"second_asking", {{2, 0, 0}, {2, 0, 0}}, protocol_failure},
                      ResultCase{"declined_after_asking", {{2, 0, 0}, {5, 0, 0}}, {"Fail 7"}},
                      ResultCase{"declined_without_asking", {{5, 0, 0}}, protocol_failure},
                      ResultCase{"locked_after_grant", {{4, 0, 1800}}, protocol_failure},
                      ResultCase{"unknown_status", {{9, 0, 0}}, protocol_failure}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ControllerByHand, GrantMethodForAnotherPartnerFailsWithEight) {
    // The Hello named harness_partner_id, so a host that answers with another id is not the one
    // wanted. The controller stops before sending its grant.
    EXPECT_EQ(step(accepting(2, harness_partner_id + 1)), (Lines{"Send ErrorMessage 8", "Fail 8"}));
}

TEST_F(ControllerByHand, UnknownMethodAndMissingResultAreProtocolErrors) {
    EXPECT_EQ(step(accepting(3)), protocol_failure);
    SetUp();
    // A HelloAck that neither accepts nor refuses leaves the controller nothing to act on.
    HelloAck empty;
    EXPECT_EQ(step(empty), protocol_failure);
    SetUp();
    EXPECT_EQ(step(std::nullopt), protocol_failure);
}

TEST_F(ControllerByHand, ReceivedErrorCodesAreClamped) {
    // Code 11 is just above the known range and 0 just below, and both are reported as 1. Code 10
    // is the last one passed on unchanged. A received error is not answered with another.
    EXPECT_EQ(step(ErrorMessage{11}), (Lines{"Fail 1"}));
    SetUp();
    EXPECT_EQ(step(ErrorMessage{0}), (Lines{"Fail 1"}));
    SetUp();
    EXPECT_EQ(step(ErrorMessage{10}), (Lines{"Fail 10"}));
}

TEST(Actions, FailSessionIsSendThenFail) {
    auto list = fail_session(ErrorCode::Declined);
    ASSERT_EQ(list.size(), 2u);
    // The message has to come before the Fail, since nothing may follow a Fail in a list and the
    // peer would then not learn the reason.
    EXPECT_EQ(list[0], HandshakeAction(action::Send{ErrorMessage{7}}));
    EXPECT_EQ(list[1], HandshakeAction(action::Fail{7}));
    EXPECT_EQ(fail_busy(), fail_session(ErrorCode::Busy));
}

TEST(Actions, AgentClampsReceivedErrorCodes) {
    HandshakeHarness h;
    auto c = h.connect(h.new_controller());
    EXPECT_EQ(describe_list(step_agent_handshake(*c->agent, ErrorMessage{0}, h.now()), h.now()), (Lines{"Fail 1"}));
    // A second connection is needed because the first agent ended with the error above.
    auto d = h.connect(h.new_controller());
    EXPECT_EQ(describe_list(step_agent_handshake(*d->agent, ErrorMessage{11}, h.now()), h.now()), (Lines{"Fail 1"}));
}

// ---------------------------------------------------------------------------
// The replay cache

TEST(GrantReplayCache, KeepsNoncesUntilTheirTime) {
    // The arguments are the nonce, the time until which it is kept, and the current time. The
    // result is true when the nonce was not known and has now been stored.
    GrantReplayCache cache;
    std::array<std::uint8_t, 16> a{}, b{};
    b[0] = 1;
    EXPECT_TRUE(cache.remember_nonce(a, 100, 50));
    EXPECT_FALSE(cache.remember_nonce(a, 100, 60));
    EXPECT_TRUE(cache.remember_nonce(b, 200, 60));
    EXPECT_FALSE(cache.remember_nonce(a, 100, 100));  // equal to now: still kept
    EXPECT_TRUE(cache.remember_nonce(a, 300, 101));   // dropped, then new
    // The call before this one dropped an entry whose time had passed, but b is kept until 200 and
    // must still be found at 101.
    EXPECT_FALSE(cache.remember_nonce(b, 200, 101));
}

}  // namespace
}  // namespace bv::session::testing
