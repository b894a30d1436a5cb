/*
 * Registers a host with a test server process and checks what that leaves behind: the Registration
 * itself, the agent record, server.txt, host.log and the event queue. A test builds a
 * Registration, calls send_hello() on it once or more, and may then move it into register_host(),
 * the loop that repeats the hello. TestClock stands in for the loop's waits, so a test reads the
 * length of each wait and decides when it ends. The fixture holds the token sender, and dropping
 * it is what ends a loop. Two tests at the end need no server: one for the token channel, one for
 * the system description.
 */
#include <bv/client/link/registration.hpp>
#include <bv/crypto/state_file.hpp>
#include <bv/register/http.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/runtime/runtime.hpp>

#include "support/agent_host.hpp"
#include "support/host_fixture.hpp"
#include "support/test_server_process.hpp"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <sys/utsname.h>
#include <unistd.h>

namespace bv::client {
namespace {

using namespace std::chrono_literals;
using reg::testing::TestServer;
using testing::HostState;
using testing::read_text;
using testing::ScratchFolder;
using testing::write_text;

runtime::Runtime& rt() { return runtime::shared_runtime(); }

template <typename T>
T block(boost::asio::awaitable<T> task) {
    return rt().block_on(std::move(task));
}

// The loop's waits, driven by the test: each wait is recorded and ends when
// the test lets it.
class TestClock {
public:
    RegistrationTimer timer() {
        return [this](std::chrono::seconds length) -> boost::asio::awaitable<void> {
            {
                // Recorded before the wait begins, so next() may return while the loop has not yet
                // reached receive(). A tick() sent in that gap stays in the one-slot queue and
                // still ends this wait. The mutex is free again by then, as next() needs it.
                std::lock_guard lock(mutex_);
                asked_.push_back(length);
            }
            changed_.notify_all();
            (void)co_await ticks_.receive();
        };
    }
    // The next wait the loop asked for.
    std::chrono::seconds next() {
        // Waits come out in order and once each, even if the loop asked for several before the
        // test looked. The -1 s given on a timeout equals no length a test expects, so the
        // caller's comparison fails.
        std::unique_lock lock(mutex_);
        // A bound only so that a broken loop fails instead of hanging.
        if (!changed_.wait_for(lock, 60s, [&] { return asked_.size() > seen_; })) return std::chrono::seconds(-1);
        return asked_[seen_++];
    }
    // Ends the wait that next() gave.
    void tick() { ticks_.try_send(true); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::seconds> asked_;
    std::size_t seen_ = 0;
    runtime::BoundedQueue<bool> ticks_{rt().executor(), 1};
};

class RegistrationTest : public ::testing::Test {
protected:
    ScratchFolder folder;
    std::filesystem::path dir = folder.path() / "host";
    HostState host{rt().executor()};
    crypto::DeviceIdentity identity = std::move(*crypto::generate_identity());
    // Shared by the registrations a test makes; snapshot() shows what a hello has handed to the
    // agent.
    std::shared_ptr<lan::AgentShared> agent = std::make_shared<lan::AgentShared>(lan::AgentLive{});
    std::optional<TokenSender> token;
    TestClock clock;

    void SetUp() override {
        // The folder must exist before the log is opened in it.
        std::filesystem::create_directories(dir);
        open_host_log(*host.shared, dir / "host.log");
    }

    Registration registration(const std::string& address, std::optional<std::string> pin = std::nullopt,
                              std::optional<std::string> first_token = std::nullopt) {
        auto [sender, receiver] = make_token_channel(rt().executor(), std::move(first_token));
        // The fixture keeps one sender, so a second call closes the channel of the registration
        // made before. End a running loop before making another registration.
        token.emplace(std::move(sender));
        Registration r{.server_address = address,
                       .data_dir = dir,
                       .identity = std::move(*crypto::identity_from_pkcs8(identity.pkcs8())),
                       .name = "test host",
                       .server_pin = std::move(pin),
                       .agent_record = agent,
                       .host_log = host.shared,
                       .token = std::move(receiver),
                       .identity_key = identity.public_key(),
                       .port = 47810};
        r.timer = clock.timer();
        return r;
    }

    // The test server standing in for the link service, reached as
    // localhost.
    Registration link_registration(const TestServer& server, std::optional<std::string> pin, const std::string& root) {
        auto r = registration(server.address("localhost"), std::move(pin));
        // The root key is a parameter so that a test can give one the server does not show. It
        // must be 64 hex digits, as the parsed value is used without a check.
        r.link = LinkService{"localhost", server.port, *reg::parse_hex32(root),
                             crypto::CaStore{{*base::from_hex(server.ca)}}, {}};
        return r;
    }

    std::string log() const { return read_text(dir / "host.log"); }
    std::string server_file() const { return read_text(dir / server_file_name); }
    static std::string server_file_for(const TestServer& server) {
        // The whole file is compared, so the order of the three lines and the final line break
        // count.
        return "address " + server.address() + "\npin " + server.pin + "\nroot " + server.root + "\n";
    }

    // The next queued event, waiting for it.
    HostEvent next_event() {
        for (int i = 0; i < 6000; ++i) {
            if (auto e = host.queue->try_pop()) return std::move(*e);
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no event came";
        return event::Error{"none"};
    }
    template <typename T>
    std::string next_text() {
        auto e = next_event();
        auto* typed = std::get_if<T>(&e);
        // The wrong event is returned as text, so that the caller's failed comparison prints what
        // came instead.
        if (!typed) return "another event: " + host_event_json(e);
        return typed->text;
    }

    // Runs the loop on the runtime; it ends when the token channel closes.
    std::future<void> start_loop(Registration r, bool registered, std::uint64_t heartbeat_s) {
        const auto listen = lan::SocketAddress(boost::asio::ip::make_address("127.0.0.1"), 47810);
        // use_future hands an exception thrown in the loop to end_loop(), whose get() throws it
        // again.
        return boost::asio::co_spawn(rt().make_strand(), register_host(registered, heartbeat_s, std::move(r), listen),
                                     boost::asio::use_future);
    }
    void end_loop(std::future<void>& loop) {
        // The sender must go first: the loop runs until its channel closes, so get() alone would
        // block for good.
        token.reset();
        loop.get();
    }
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(RegistrationTest, TheFirstStartTrustsOnFirstUseAndALaterStartPinsTheCertificate) {
    TestServer server;
    auto first = registration(server.address());
    // send_hello() returns the server's heartbeat in seconds and fills in partner_id and server on
    // the registration passed to it.
    auto heartbeat = block(send_hello(first));
    ASSERT_TRUE(heartbeat) << heartbeat.error();
    EXPECT_EQ(*heartbeat, 60u);
    EXPECT_EQ(first.partner_id, 123456789u);
    ASSERT_TRUE(first.server);
    EXPECT_TRUE(first.server->trusted_on_first_use);
    EXPECT_EQ(server_file(), server_file_for(server));
    EXPECT_EQ(count(log(), "server    trusting " + server.address() + " on first use, certificate pin " + server.pin +
                               "\n"),
              1u);
    EXPECT_EQ(count(log(), "partner   ID 123 456 789 (" + server.address() + ")\n"), 1u);

    // A new registration over the same folder acts as a restart. It finds the pin in server.txt,
    // so the server is no longer trusted on first use and no second "trusting" line is logged.
    auto later = registration(server.address());
    ASSERT_TRUE(block(send_hello(later)));
    EXPECT_FALSE(later.server->trusted_on_first_use);
    EXPECT_EQ(count(log(), "trusting"), 1u);
    EXPECT_EQ(server_file(), server_file_for(server));

    // The same address with another certificate: refused by the next start,
    // and by the runs that trusted the old one.
    const auto kept = server_file();
    server.renew_certificate();
    auto refused = registration(server.address());
    // Two sources of the old pin: refused reads it from server.txt, first still holds it from its
    // own hello.
    for (auto* r : {&refused, &first}) {
        auto result = block(send_hello(*r));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("cannot reach the register server: "), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("the register server's certificate is not the pinned one"), std::string::npos)
            << result.error();
    }
    // The texts that show it name the server themselves.
    EXPECT_TRUE(block(send_hello(refused)).error().starts_with("cannot reach the register server: "));
    EXPECT_FALSE(refused.server);
    EXPECT_FALSE(refused.partner_id);
    // A refused certificate must not replace the stored pin, or the next start would accept it.
    EXPECT_EQ(server_file(), kept);
}

TEST_F(RegistrationTest, ServerFileIsReplacedThroughARenameNeverRewrittenInPlace) {
    TestServer server;
    // A second name for the old file: a write in place would change it too.
    write_text(dir / server_file_name, "address " + server.address() + "\npin zz\n");
    // Both names share one file. Renaming a new file over server.txt moves only that name, so the
    // witness keeps the old text. The unreadable pin makes the hello trust on first use, and so
    // forces a write.
    std::filesystem::create_hard_link(dir / server_file_name, folder.path() / "witness");
    auto r = registration(server.address());
    ASSERT_TRUE(block(send_hello(r)));
    EXPECT_EQ(server_file(), server_file_for(server));
    EXPECT_EQ(read_text(folder.path() / "witness"), "address " + server.address() + "\npin zz\n");
    // Nothing else may be left in the folder, such as the temporary file that was renamed.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"host.log", "server.txt"}));
}

TEST_F(RegistrationTest, StoredAndConfiguredTrust) {
    TestServer server;
    const auto address = server.address();
    const std::string other_root(64, 'a');
    // error has three forms: none means the hello succeeds, an empty text means the error must
    // mention the pinned certificate, and other text must match the error exactly.
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::optional<std::string> pin;
        std::optional<std::string> error;  // none: registered
        bool trusted_on_first_use = false;
    };
    // The stored address is compared as written: localhost with the right port is still another
    // server, so the pin beside it is not applied. Bad input is treated by its source: a stored
    // pin of "12" counts as none and the hello goes on, while a configured pin of "abc" is an
    // error. A stored root that decodes but differs stops the hello even though the pin matches.
    const std::vector<Case> cases = {
        {"another server's file is ignored and replaced",
         "address 127.0.0.1:1\npin " + std::string(64, '0') + "\nroot " + other_root + "\n", std::nullopt, std::nullopt,
         true},
        {"the same server written differently counts as another", "address localhost:" + std::to_string(server.port) +
                                                                      "\npin " + std::string(64, '0') + "\n",
         std::nullopt, std::nullopt, true},
        {"a malformed stored pin is no pin", "address " + address + "\npin 12\n", std::nullopt, std::nullopt, true},
        {"a changed root key", "address " + address + "\npin " + server.pin + "\nroot " + other_root + "\n",
         std::nullopt, reg::root_key_changed_text((dir / server_file_name).string()), false},
        {"a stored root that does not decode is ignored", "address " + address + "\nroot xyz\n", std::nullopt,
         std::nullopt, true},
        {"a configured pin wins over the stored one", "address " + address + "\npin " + std::string(64, '0') + "\n",
         server.pin, std::nullopt, false},
        {"a configured pin must be 64 hex digits", std::nullopt, "abc", "The server pin must be 64 hex digits.", false},
        {"a configured pin of another certificate", std::nullopt, std::string(64, '0'), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case that succeeded left a good server.txt, which would turn a later first
        // use into a pinned start.
        std::filesystem::remove(dir / server_file_name);
        if (c.file) write_text(dir / server_file_name, *c.file);
        auto r = registration(address, c.pin);
        auto result = block(send_hello(r));
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(r.server->trusted_on_first_use, c.trusted_on_first_use);
            // Whatever the file held before, a success leaves the server's real address, pin and
            // root in it.
            EXPECT_EQ(server_file(), server_file_for(server));
            continue;
        }
        ASSERT_FALSE(result);
        if (c.error->empty())
            EXPECT_NE(result.error().find("not the pinned one"), std::string::npos) << result.error();
        else
            EXPECT_EQ(result.error(), *c.error);
        EXPECT_FALSE(r.server);
    }
}

TEST_F(RegistrationTest, TheLinkServiceIsTrustedThroughItsAuthoritiesAndRootKey) {
    TestServer server;
    const auto address = server.address("localhost");
    auto good = link_registration(server, std::nullopt, server.root);
    auto result = block(send_hello(good));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(good.server->connection.via_link);
    EXPECT_FALSE(good.server->trusted_on_first_use);
    // Trust comes from the authorities and the built-in root key, so nothing is stored for a later
    // start.
    EXPECT_FALSE(std::filesystem::exists(dir / server_file_name));
    EXPECT_EQ(count(log(), "trusting"), 0u);

    // This is the server's correct pin: with the link service a configured pin is an error in
    // itself, not a mismatch.
    auto pinned = link_registration(server, server.pin, server.root);
    EXPECT_EQ(block(send_hello(pinned)).error(), "The link service has a public certificate: no pin.");
    // The certificate still passes against the same authority; only the root key differs. The
    // authority alone is therefore not enough.
    auto impostor = link_registration(server, std::nullopt, std::string(64, 'b'));
    EXPECT_EQ(block(send_hello(impostor)).error(),
              address + " does not show Belvantor's built-in root key: not the link service.");
}

TEST_F(RegistrationTest, TheLinkServiceGetsOneLineTaskAndAnOrganisationServerNone) {
    TestServer server;
    auto socket = lan::bind_nat_socket(rt().executor());
    ASSERT_TRUE(socket);
    auto organisation = registration(server.address());
    // The socket is given here too, so the missing line task is due to the kind of server and not
    // to a missing socket.
    organisation.agent_handle = *socket;
    ASSERT_TRUE(block(send_hello(organisation)));
    EXPECT_FALSE(organisation.line_task);

    auto r = link_registration(server, std::nullopt, server.root);
    ASSERT_TRUE(block(send_hello(r)));
    EXPECT_FALSE(r.line_task);  // no agent socket, no line
    r.agent_handle = *socket;
    ASSERT_TRUE(block(send_hello(r)));
    ASSERT_TRUE(r.line_task);
    // The group's address identifies the running task: the same address after one more hello means
    // the line was kept, not started again.
    const auto* started = &r.line_task->group();
    ASSERT_TRUE(block(send_hello(r)));
    EXPECT_EQ(&r.line_task->group(), started);
    // Other events may come before the link's. If none comes, next_event() returns an Error after
    // its bound, which ends the loop through FAIL().
    for (;;) {
        auto e = next_event();
        if (auto* link = std::get_if<event::Link>(&e)) {
            EXPECT_EQ(link->state, "up");
            break;
        }
        if (std::holds_alternative<event::Error>(e)) FAIL() << host_event_json(e);
    }
}

TEST_F(RegistrationTest, CancellingTheLoopEndsItsLineTask) {
    TestServer server;
    auto socket = lan::bind_nat_socket(rt().executor());
    ASSERT_TRUE(socket);
    auto r = link_registration(server, std::nullopt, server.root);
    r.agent_handle = *socket;
    auto heartbeat = block(send_hello(r));
    ASSERT_TRUE(heartbeat);
    // Copied now, because r is moved into the loop below.
    const auto partner = *r.partner_id;
    // Asks the server as a third party would, with the certificate pinned. A failed lookup counts
    // as offline, so the first loop below just tries again.
    auto lookup = [&, viewer = *reg::server_connection(server.address(), reg::parse_hex32(server.pin))] {
        auto seen = block(reg::get_lookup(viewer, partner));
        return seen && seen->online;
    };
    // Online once the line is open.
    for (int i = 0; i < 1000 && !lookup(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(lookup());

    runtime::TaskGroup tasks(rt().executor());
    const auto listen = lan::SocketAddress(boost::asio::ip::make_address("127.0.0.1"), 47810);
    // The loop's coroutine owns the registration and, through it, the line task. Aborting the
    // group destroys that coroutine while the token sender is still held, so here cancelling ends
    // the loop and not a closed channel.
    tasks.spawn(register_host(true, *heartbeat, std::move(r), listen));
    // Makes sure that the loop has started and asked for its wait before it is aborted.
    EXPECT_EQ(clock.next(), 60s);
    tasks.abort();
    block(tasks.wait_empty());
    // The server may notice the closed line a little later, so this polls for up to about 10 s.
    for (int i = 0; i < 1000 && lookup(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(lookup());  // the line closed with the loop
}

TEST_F(RegistrationTest, TheBindingReachesTheAgentRecord) {
    TestServer server;
    auto r = registration(server.address());
    ASSERT_TRUE(block(send_hello(r)));
    const auto live = agent->snapshot();
    EXPECT_EQ(live.config.partner_id, 123456789u);
    ASSERT_TRUE(live.config.agent_binding);
    // Checked as a controller would check it: against the server's root key and the present time.
    auto verified = crypto::verify_binding(*live.config.agent_binding, *reg::parse_hex32(server.root),
                                           std::uint64_t(unix_seconds_now()));
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->identity_key, identity.public_key());
    EXPECT_EQ(verified->partner_id, 123456789u);
    // The grant check given to the agent is tied to the same root key, identity and nonce record
    // as the registration.
    ASSERT_TRUE(live.config.grant);
    EXPECT_EQ(live.config.grant->root_key, *reg::parse_hex32(server.root));
    EXPECT_EQ(live.config.grant->identity_key, identity.public_key());
    EXPECT_EQ(live.config.grant->replay_cache, r.nonce_record);
}

TEST_F(RegistrationTest, ABindingForAnotherKeyOrIdOrExpiredIsRefused) {
    for (std::string kind : {"other-key", "other-partner", "expired"}) {
        SCOPED_TRACE(kind);
        TestServer server({"--binding", kind});
        auto r = registration(server.address());
        auto result = block(send_hello(r));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "The server sent a binding that does not check.");
        // A refused binding must leave nothing half done: no partner id on the registration, no
        // binding or grant check in the agent record, no partner line in the log.
        EXPECT_FALSE(r.partner_id);
        const auto live = agent->snapshot();
        EXPECT_EQ(live.config.partner_id, 0u);
        EXPECT_FALSE(live.config.agent_binding);
        EXPECT_FALSE(live.config.grant);
        EXPECT_EQ(count(log(), "partner"), 0u);
    }
}

TEST_F(RegistrationTest, ServerTextsCannotForgeLogLines) {
    // A line break followed by the form of a log line. Each line break must come out as a question
    // mark, so "bob\n0 00:00:00" is logged as "bob?0 00:00:00" and stays on its line.
    const std::string forged = "\n0 00:00:00 server    forged";
    {
        TestServer server({"--account", "alice", "--account", "bob" + forged});
        auto r = registration(server.address());
        ASSERT_TRUE(block(send_hello(r)));
        EXPECT_EQ(count(log(), "accounts  alice, bob?0 00:00:00 server    forged\n"), 1u);
    }
    TestServer failing({"--answer", "/api/agent/hello=500", "--error-text", "boom" + forged});
    auto r = registration(failing.address());
    EXPECT_EQ(block(send_hello(r)).error(), "boom?0 00:00:00 server    forged (HTTP 500)");
    // Both servers' texts went through this one log, so the count covers the account names and the
    // error.
    EXPECT_EQ(count(log(), "\n0 00:00:00 server    forged"), 0u);
}

TEST_F(RegistrationTest, HeartbeatsFollowTheServerWithinTheirBounds) {
    // The loop keeps a wait within 10 s and 300 s: a heartbeat of 0 becomes 10 s, 3600 becomes 300
    // s, and 42 stays as it is. send_hello() itself returns the server's number unchanged.
    const std::pair<std::uint64_t, std::chrono::seconds> cases[] = {{0, 10s}, {42, 42s}, {3600, 300s}};
    for (const auto& [heartbeat, wait] : cases) {
        SCOPED_TRACE(heartbeat);
        TestServer server({"--heartbeat", std::to_string(heartbeat)});
        auto r = registration(server.address());
        auto first = block(send_hello(r));
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, heartbeat);
        // The log is shared by the three passes, so the loop is compared with the count before it
        // and not with 1.
        const auto partner_lines = count(log(), "partner");
        auto loop = start_loop(std::move(r), true, *first);
        EXPECT_EQ(clock.next(), wait);
        clock.tick();
        EXPECT_EQ(clock.next(), wait);  // after the second hello
        // The loop is ended inside a wait with no tick left over, so the next pass can use the
        // same clock.
        end_loop(loop);
        EXPECT_EQ(count(log(), "partner"), partner_lines);  // logged once, by the first
    }
}

TEST_F(RegistrationTest, AnUnreachableServerIsRetriedOnScheduleAndItsReturnLogged) {
    TestServer server({"--heartbeat", "60"});
    auto r = registration(server.address());
    ASSERT_TRUE(block(send_hello(r)));
    auto loop = start_loop(std::move(r), true, 60);
    EXPECT_EQ(clock.next(), 60s);
    server.stop_listening();
    // The first tick ends the 60 s wait; its hello fails and the loop asks for 5 s. Each further
    // failure lengthens the wait up to 30 s, where it stays.
    for (auto wait : {5s, 10s, 20s, 30s, 30s}) {
        clock.tick();
        EXPECT_EQ(clock.next(), wait);
    }
    // The first failure is announced with its cause; this is the one event for the whole outage.
    const auto status = next_text<event::Status>();
    EXPECT_TRUE(status.starts_with(server.address() + " cannot be reached (cannot reach the register server: "))
        << status;
    EXPECT_TRUE(status.ends_with("); trying again.")) << status;
    EXPECT_FALSE(host.queue->try_pop());  // later failures say nothing
    server.listen_again();
    clock.tick();
    // One success puts the wait back to the heartbeat.
    EXPECT_EQ(clock.next(), 60s);
    EXPECT_EQ(count(log(), "server    " + server.address() + " reachable again\n"), 1u);
    EXPECT_FALSE(host.queue->try_pop());  // it was registered before: no second ready
    end_loop(loop);
}

TEST_F(RegistrationTest, AFailedFirstPassIsRetriedAndTheFirstSuccessMakesItReady) {
    TestServer server;
    server.stop_listening();
    // The token waits for the partner id.
    auto r = registration(server.address(), std::nullopt, "good-token");
    ASSERT_FALSE(block(send_hello(r)));
    // Not registered yet, so the first wait is a short 2 s and not a heartbeat. After the next
    // failure the usual schedule starts at 5 s.
    auto loop = start_loop(std::move(r), false, 0);
    EXPECT_EQ(clock.next(), 2s);
    clock.tick();
    EXPECT_EQ(clock.next(), 5s);
    server.listen_again();
    clock.tick();
    EXPECT_EQ(clock.next(), 60s);
    // Ready comes before the account's status, as the token can only be assigned once the hello
    // has given a partner id.
    const auto ready = next_event();
    ASSERT_TRUE(std::holds_alternative<event::Ready>(ready)) << host_event_json(ready);
    EXPECT_EQ(std::get<event::Ready>(ready).partner_id, 123456789u);
    EXPECT_EQ(std::get<event::Ready>(ready).server, server.address());
    EXPECT_EQ(next_text<event::Status>(),
              "This computer is linked to the account alice: its people connect without the password.");
    EXPECT_EQ(count(log(), "reachable again"), 1u);
    EXPECT_EQ(count(log(), "trusting"), 1u);
    end_loop(loop);
}

TEST_F(RegistrationTest, NoTokenPublishedAfterOneCancelsItsAssignment) {
    TestServer server;
    server.stop_listening();
    auto r = registration(server.address());
    ASSERT_FALSE(block(send_hello(r)));
    auto loop = start_loop(std::move(r), false, 0);
    EXPECT_EQ(clock.next(), 2s);
    token->publish("good-token");  // kept while there is no partner id
    // No tick was sent: the publication itself woke the loop, which then asked for a new wait.
    EXPECT_EQ(clock.next(), 2s);   // the wait starts again in full
    token->publish(std::nullopt);
    EXPECT_EQ(clock.next(), 2s);
    server.listen_again();
    clock.tick();
    EXPECT_EQ(clock.next(), 60s);
    EXPECT_TRUE(std::holds_alternative<event::Ready>(next_event()));
    // Only the last published value is looked at once there is a partner id. It is none, so
    // "good-token" is never sent.
    EXPECT_FALSE(host.queue->try_pop());  // nothing was assigned
    end_loop(loop);
}

TEST_F(RegistrationTest, AnAccountTokenLinksTheComputer) {
    TestServer server({"--account", "alice", "--account", "team\nx"});
    auto r = registration(server.address(), std::nullopt, "good-token");
    ASSERT_TRUE(block(send_hello(r)));
    // The token was there before the loop began, so it is assigned before the first wait and the
    // status comes first.
    auto loop = start_loop(std::move(r), true, 60);
    EXPECT_EQ(next_text<event::Status>(),
              "This computer is linked to the account alice, team?x: its people connect without the password.");
    EXPECT_EQ(clock.next(), 60s);
    token->publish("stale-token");
    EXPECT_EQ(next_text<event::Error>(), "This computer could not be linked to the account: not signed in (HTTP 403)");
    // The wait starts again in full after an assignment, and a failed one
    // is not repeated.
    EXPECT_EQ(clock.next(), 60s);
    // Runs one more hello. A second try with the refused token would put another Error in the
    // queue, which must stay empty.
    clock.tick();
    EXPECT_EQ(clock.next(), 60s);
    EXPECT_FALSE(host.queue->try_pop());
    end_loop(loop);
}

// A controller that checks the host's binding and holds an account grant
// opens a session with the binding and grant check the registration gave
// the agent; its password is wrong, so nothing else could open it.
TEST_F(RegistrationTest, AControllerThatChecksTheBindingOpensASessionWithAnAccountGrant) {
    namespace at = lan::agent_testing;
    TestServer server;
    at::Host host_agent;
    auto r = registration(server.address());
    // The registration takes over the agent's own key, so the binding is issued for the identity
    // that the agent shows to controllers.
    r.identity = std::move(*crypto::identity_from_pkcs8(host_agent.identity().identity.pkcs8()));
    r.identity_key = host_agent.identity().identity.public_key();
    // A shared_ptr with no owner: it points at the record but does not keep it alive. host_agent
    // is declared before r and so outlives it.
    r.agent_record = std::shared_ptr<lan::AgentShared>(std::shared_ptr<void>(), &host_agent.shared());
    ASSERT_TRUE(block(send_hello(r)));
    ASSERT_TRUE(r.partner_id);
    const auto partner = *r.partner_id;

    // The controller's side: the lookup's binding, checked, and a grant for
    // this very connection.
    auto connection = *reg::server_connection(server.address(), reg::parse_hex32(server.pin));
    auto lookup = block(reg::get_lookup(connection, partner));
    ASSERT_TRUE(lookup);
    const auto root = *reg::parse_hex32(server.root);
    auto binding = crypto::verify_binding(*reg::decode_signed_hex(lookup->binding), root,
                                          std::uint64_t(unix_seconds_now()));
    ASSERT_TRUE(binding);
    auto request = lan::testing::controller_request(folder.path(), lan::socket_address_text(host_agent.v4()));
    request.password = base::SecretBytes(base::as_bytes(std::string_view("not the password")));
    request.settings.target_partner_id = partner;
    // Filled from the verified binding and not from the raw lookup, so the controller relies only
    // on what the root key has signed.
    request.binding = session::ServerBindingSummary{binding->identity_key, binding->expires_at, binding->partner_id,
                                                    binding->device_kind};
    // A function and not a ready grant, because the binding value belongs to the connection and is
    // known only while connecting. A refused grant gives none, which leaves the wrong password as
    // the only way in.
    request.grant_source = [connection](const crypto::PublicKey& key, const crypto::BindingValue& value,
                                        std::uint32_t target) -> boost::asio::awaitable<std::optional<crypto::Signed>> {
        reg::GrantRequest asked{base::to_hex(key), target, base::to_hex(value), 1};
        auto grant = co_await reg::post_grant(connection, "good-token", asked);
        if (!grant) co_return std::nullopt;
        co_return reg::decode_signed_hex(grant->grant);
    };
    at::QuicClient client({}, request.identity.get());
    auto quic = client.connect(host_agent.v4());
    ASSERT_TRUE(quic);
    auto outcome = rt().block_on(lan::connect_quic(request, std::move(*quic)));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->opened()) << outcome->value;
    // The host admitted it under the account of the grant.
    std::optional<lan::AgentEvent> admitted;
    // Skips other events until the admission. If the events run out first, admitted is empty and
    // the check below fails.
    while ((admitted = host_agent.next_event()) && !admitted->get<lan::AgentEvent::Admitted>()) {
    }
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->get<lan::AgentEvent::Admitted>()->session->peer.account, "alice");
}

TEST(TokenChannel, EveryPublicationWakesAndTheSenderGoingEndsTheWait) {
    auto [sender, receiver] = make_token_channel(rt().executor(), "first");
    EXPECT_TRUE(receiver.changed());  // the first value counts as unread
    EXPECT_EQ(receiver.read(), "first");
    EXPECT_FALSE(receiver.changed());

    // It does not matter whether the wait or the publication runs first: a value not yet read lets
    // wait_change() return at once, as the unread pair further down shows.
    auto waiting = boost::asio::co_spawn(rt().make_strand(), receiver.wait_change(), boost::asio::use_future);
    sender.publish("first");  // the same value wakes it too
    waiting.get();
    EXPECT_EQ(receiver.read(), "first");
    // Two publications before a read count as one change: a single wait returns, and "second" is
    // never seen.
    sender.publish("second");
    sender.publish(std::nullopt);  // the last value counts
    block(receiver.wait_change());
    EXPECT_EQ(receiver.read(), std::nullopt);

    auto ended = boost::asio::co_spawn(rt().make_strand(), receiver.wait_change(), boost::asio::use_future);
    { auto gone = std::move(sender); }
    ended.get();
    EXPECT_TRUE(receiver.closed());
}

TEST(SystemDescription, NamesTheRealSystemInLowerCase) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    std::string machine = names.machine;
    // The machine name is compared just as uname() gives it; on an x86_64 machine the text is
    // "linux x86_64".
    EXPECT_EQ(system_description(), "linux " + machine);
}

}  // namespace
}  // namespace bv::client
