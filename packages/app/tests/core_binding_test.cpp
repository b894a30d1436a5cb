// The binding's rules and the hosting and session state over a scripted
// core (events in a given order, starts that answer when told), and the
// real core library with narrower export lists.

#include <bv/app/core/binding.hpp>
#include <bv/app/core/day_log.hpp>
#include <bv/app/core/incoming.hpp>
#include <bv/app/core/remote.hpp>
#include <bv/app/core/updates.hpp>
#include <bv/app/server/server_api.hpp>
#include <bv/app/texts.hpp>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "qt_wait.hpp"
#include "scripted_core.hpp"

namespace bv::app::core {
namespace {

using testing::Scripted;
namespace fs = std::filesystem;

// The day log of this test program goes to a folder of its own, chosen
// before the first line is written.
struct StateHome {
    StateHome() {
        char t[] = "/tmp/bv_app_core_log_XXXXXX";
        path = mkdtemp(t);
        setenv("XDG_STATE_HOME", path.c_str(), 1);
        unsetenv("BELVANTOR_TEST_MODE");
    }
    ~StateHome() { fs::remove_all(path); }
    fs::path path;
};
const StateHome home;
const fs::path& state_home = home.path;

std::string todays_log() {
    app_log_flush();
    std::ifstream in(state_home / "belvantor" / "logs" / log_file_name(local_now()));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using bv::app::testing::wait_until;

bool called(const std::string& call) {
    for (const auto& c : Scripted::calls_now())
        if (c == call) return true;
    return false;
}

class CoreBinding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bv::app::testing::qt_app();
        texts().load("en", asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app"));
    }
    void SetUp() override { Scripted::reset(); }
};

TEST_F(CoreBinding, ALibraryThatDoesNotOpenIsTriedOnce) {
    CoreLoader loader("/nonexistent/libnothing.so");
    EXPECT_FALSE(loader.get());
    EXPECT_FALSE(loader.get());
    EXPECT_EQ(loader.attempts(), 1);
    ASSERT_TRUE(loader.missing_text());
    EXPECT_TRUE(loader.missing_text()->starts_with("libbelvantor_client.so could not be loaded: "))
        << *loader.missing_text();
    EXPECT_NE(loader.missing_text()->find("/nonexistent/libnothing.so"), std::string::npos) << *loader.missing_text();
}

TEST_F(CoreBinding, FiveQueuedEventsComeOutInOneRound) {
    auto core = Scripted::core();
    CoreSession session(core, 9);
    for (int i = 0; i < 5; ++i) Scripted::queue(9, R"({"event":"status","text":")" + std::to_string(i) + "\"}");
    auto round = session.poll();
    ASSERT_EQ(round.events.size(), 5u);
    EXPECT_EQ(round.events[4]["text"], "4");
    EXPECT_FALSE(round.terminal);
    EXPECT_EQ(Scripted::frees, 5);
}

TEST_F(CoreBinding, AFailedSecondOfThreeEndsTheRoundAndTheThirdIsNeverRead) {
    auto core = Scripted::core();
    {
        CoreSession session(core, 4);
        Scripted::queue(4, R"({"event":"status","text":"a"})");
        Scripted::queue(4, R"({"event":"failed","code":3,"text":"No."})");
        Scripted::queue(4, R"({"event":"status","text":"never"})");
        auto round = session.poll();
        ASSERT_EQ(round.events.size(), 2u);
        EXPECT_TRUE(round.terminal);
        session.close();
        session.close();
        EXPECT_TRUE(session.poll().events.empty());
        EXPECT_EQ(session.screen(), nullptr);
        session.end();
        session.input(Json::array({Json{{"t", "move"}}}));
    }
    EXPECT_EQ(Scripted::calls_now(), std::vector<std::string>{"session_free 4"});
    EXPECT_EQ(Scripted::queues[4].size(), 1u);
    EXPECT_TRUE(Scripted::inputs.empty());
}

TEST_F(CoreBinding, ATextThatIsNoObjectEndsTheRoundAndIsFreed) {
    auto core = Scripted::core();
    CoreSession session(core, 2);
    for (const char* t : {R"({"event":"status"})", "[1,2]", R"({"event":"status"})"}) Scripted::queue(2, t);
    auto round = session.poll();
    EXPECT_EQ(round.events.size(), 1u);
    ASSERT_TRUE(round.error);
    EXPECT_EQ(Scripted::frees, Scripted::allocations);
    EXPECT_EQ(session.poll().events.size(), 1u);  // the next round reads on
}

TEST_F(CoreBinding, HostStopTwiceStopsOnce) {
    auto core = Scripted::core();
    HostHandle host(core, Scripted::host(), 6);
    host.stop();
    host.stop();
    host.set({{"allow", true}});
    host.answer(1, true);
    host.end_session();
    EXPECT_EQ(Scripted::calls_now(), std::vector<std::string>{"host_stop 6"});
    EXPECT_TRUE(Scripted::settings.empty());
    EXPECT_TRUE(Scripted::answers.empty());
}

TEST_F(CoreBinding, VersionTakesTheTextAndFreesIt) {
    auto core = Scripted::core();
    EXPECT_EQ(core->version(), "0.1.0");
    EXPECT_EQ(Scripted::frees, 1);
}

HostConfig config(std::string name = "Desk") {
    return {.dir = "/d/host", .server = "", .server_pin = std::nullopt, .name = name, .allow = true,
            .password = "secret12", .token = std::nullopt};
}

TEST_F(CoreBinding, HostConfigKeysInOrder) {
    EXPECT_EQ(config().to_json().dump(), R"({"dir":"/d/host","server":"","server_pin":null,"name":"Desk",)"
                                         R"("allow":true,"password":"secret12","token":null})");
}

class IncomingTest : public CoreBinding {
protected:
    std::shared_ptr<Core> core = Scripted::core();
    Incoming incoming{nullptr, [this] { return core; }};
};

TEST_F(IncomingTest, StartingUntilTheStartAnswersThenReady) {
    Scripted::hold_host_start = true;
    incoming.start(config());
    EXPECT_EQ(incoming.state(), "starting");
    EXPECT_EQ(incoming.host_id(), 0u);
    Scripted::release_host_starts();
    ASSERT_TRUE(wait_until([&] { return incoming.host_id() != 0; }));
    EXPECT_EQ(incoming.state(), "starting");
    Scripted::queue(1, R"({"event":"ready","partner_id":"","password":"pw","server":null,"addresses":[]})");
    ASSERT_TRUE(wait_until([&] { return !incoming.starting(); }));
    EXPECT_EQ(incoming.state(), "running");
    EXPECT_EQ(incoming.view().id, "");
    EXPECT_FALSE(incoming.view().link_state);
    EXPECT_EQ(incoming.view().password, "pw");
}

TEST_F(IncomingTest, OvertakenStartsAreStoppedAsTheyAnswer) {
    Scripted::hold_host_start = true;
    incoming.start(config("A"));
    incoming.start(config("B"));
    Scripted::release_host_starts();
    ASSERT_TRUE(wait_until([&] { return incoming.host_id() != 0; }));
    EXPECT_EQ(incoming.host_id(), 2u);
    ASSERT_TRUE(wait_until([] { return called("host_stop 1"); }));
    const auto calls = Scripted::calls_now();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].starts_with("host_start ") && calls[0].find("\"A\"") != std::string::npos) << calls[0];
    EXPECT_EQ(calls[1], "host_stop 1");
    EXPECT_TRUE(calls[2].find("\"B\"") != std::string::npos) << calls[2];

    // A stop while a start is under way.
    Scripted::hold_host_start = true;
    incoming.start(config("C"));
    incoming.stop();
    EXPECT_EQ(incoming.state(), "stopped");
    Scripted::release_host_starts();
    ASSERT_TRUE(wait_until([] { return called("host_stop 3"); }));
    EXPECT_TRUE(called("host_stop 2"));
    EXPECT_EQ(incoming.host_id(), 0u);
}

TEST_F(IncomingTest, RefusedOldAndMissingCores) {
    Scripted::refuse = true;
    incoming.start(config());
    ASSERT_TRUE(wait_until([&] { return incoming.state() != "starting"; }));
    EXPECT_EQ(incoming.unavailable(), HostUnavailable::failed);
    EXPECT_EQ(incoming.why(), "Bad state: the core refused the request");
    // Dropped without a host.
    incoming.setPassword("x");
    incoming.endSession();
    EXPECT_TRUE(Scripted::settings.empty());

    Incoming none(nullptr, [] { return std::shared_ptr<Core>(); });
    none.start(config());
    EXPECT_EQ(none.unavailable(), HostUnavailable::noCore);
    EXPECT_EQ(none.state(), "unavailable");
}

TEST_F(IncomingTest, PromptsAnswersAndTheLog) {
    incoming.start(config());
    ASSERT_TRUE(wait_until([&] { return incoming.host_id() != 0; }));
    std::vector<Json> sessions;
    incoming.on_session = [&](const Json& e) { sessions.push_back(e); };
    const std::string secret = "pw-" + std::to_string(::getpid());
    for (const std::string& e :
         {R"({"event":"ready","partner_id":"123456789","password":")" + secret + R"(","server":"s:1","addresses":[]})",
          R"({"event":"password","password":")" + secret + R"(x"})",
          std::string(R"({"event":"prompt","id":1,"name":"A","address":"10.0.0.1:5"})"),
          std::string(R"({"event":"prompt","id":2,"name":"B","address":"10.0.0.2:5"})"),
          std::string(R"({"event":"prompt_gone","id":1})"), std::string(R"({"event":"status","text":"Up."})"),
          std::string(R"({"event":"link","state":"weak","rtt_ms":80.6})")})
        Scripted::queue(1, e);
    ASSERT_TRUE(wait_until([&] { return incoming.view().link_state == "weak"; }));
    EXPECT_EQ(incoming.view().id, "123 456 789");
    EXPECT_EQ(incoming.view().password, secret + "x");
    EXPECT_EQ(incoming.view().rtt_ms, 80);
    ASSERT_TRUE(incoming.view().prompt);
    incoming.answer(true);
    incoming.answer(false);  // nothing pending any more
    EXPECT_EQ(Scripted::answers, (std::vector<std::pair<std::uint32_t, bool>>{{2, true}}));
    incoming.setAllow(false);
    incoming.newPassword();
    incoming.setToken(std::nullopt);
    EXPECT_EQ(Scripted::settings,
              (std::vector<std::string>{R"({"allow":false})", R"({"new_password":true})", R"({"token":null})"}));
    Scripted::queue(1, R"({"event":"session","state":"open","name":"B","address":"10.0.0.2:5"})");
    ASSERT_TRUE(wait_until([&] { return sessions.size() == 1; }));
    EXPECT_TRUE(incoming.view().session);

    const std::string log = todays_log();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("incoming: ready"), std::string::npos);
    EXPECT_EQ(log.find("incoming: password"), std::string::npos);
    for (const char* line : {"incoming: prompt_gone\n", "incoming: status    Up.\n", "incoming: link weak\n",
                             "incoming: prompt  B 10.0.0.2:5\n", "incoming: session open B 10.0.0.2:5\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    incoming.stop();
    EXPECT_TRUE(wait_until([] { return called("host_stop 1"); }));
}

// The program's side of "belvantor/screen", answering when the test says.
struct ScreenChannel {
    explicit ScreenChannel(program::BinaryMessenger& m) : channel(m, "belvantor/screen") {
        channel.set_handler([this](const program::MethodCall& call, program::MethodResult result) {
            calls.push_back(call);
            if (call.method == "attach" && hold) pending.emplace_back(std::move(result));
            else if (call.method == "attach") result.success(program::Value(std::int64_t(next_id++)));
            else result.success();
        });
    }
    program::MethodChannel channel;
    std::vector<program::MethodCall> calls;
    std::vector<program::MethodResult> pending;
    bool hold = false;
    std::int64_t next_id = 5;
};

class RemoteTest : public CoreBinding {
protected:
    void connect(const std::string& target = "10.0.0.9") {
        remote.connect(target, "pass word", *api, "/d/core", std::nullopt);
    }
    std::shared_ptr<Core> core = Scripted::core();
    program::BinaryMessenger messenger;
    ScreenChannel screen{messenger};
    Remote remote{messenger, nullptr, [this] { return core; }};
    std::shared_ptr<ServerApi> api = *ServerApi::make("127.0.0.1:1", std::string(64, 'a'), std::nullopt);
};

TEST_F(RemoteTest, TheRequestAndConnectWhileConnecting) {
    connect();
    EXPECT_EQ(remote.view().phase, Phase::connecting);
    connect("other");
    const auto calls = Scripted::calls_now();
    ASSERT_EQ(calls.size(), 1u);
    auto request = Json::parse(calls[0].substr(std::string("session_start ").size()));
    std::vector<std::string> keys;
    for (auto& [k, v] : request.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"target", "server", "server_pin", "password", "token", "dir", "name",
                                              "accept_identity"}));
    EXPECT_EQ(request["target"], "10.0.0.9");
    EXPECT_EQ(request["password"], "pass word");
    EXPECT_EQ(request["server_pin"], std::string(64, 'a'));
    EXPECT_FALSE(request["name"].get<std::string>().empty());
}

TEST_F(RemoteTest, EndWhileConnectingStopsAtOnceAndLaterEventsChangeNothing) {
    connect();
    remote.end();
    EXPECT_EQ(remote.view().phase, Phase::done);
    EXPECT_EQ(remote.view().message, texts().t("remote.stopped"));
    EXPECT_TRUE(called("session_end 1"));
    Scripted::queue(1, R"({"event":"open","computer":"Desk","transport":"Quic"})");
    Scripted::queue(1, R"({"event":"ended","by":"you","reason":1,"text":"You ended the session."})");
    ASSERT_TRUE(wait_until([] { return called("session_free 1"); }));
    EXPECT_EQ(remote.view().phase, Phase::done);
    EXPECT_EQ(remote.view().message, texts().t("remote.stopped"));
    EXPECT_FALSE(remote.view().open);
    EXPECT_TRUE(screen.calls.empty());
}

TEST_F(RemoteTest, TheSessionEndsWhileAttachIsUnderWay) {
    screen.hold = true;
    connect();
    Scripted::queue(1, R"({"event":"open","computer":"Desk","transport":"Quic"})");
    ASSERT_TRUE(wait_until([&] { return screen.pending.size() == 1; }));
    Scripted::queue(1, R"({"event":"ended","by":"them","reason":2,"text":"The other computer ended the session."})");
    ASSERT_TRUE(wait_until([&] { return remote.view().phase == Phase::done; }));
    screen.pending[0].success(program::Value(std::int64_t(11)));
    EXPECT_FALSE(remote.texture_id());
    ASSERT_EQ(screen.calls.size(), 2u);
    EXPECT_EQ(screen.calls[1], (program::MethodCall{"detach", program::Value(std::int64_t(11))}));
}

TEST_F(RemoteTest, InputOnlyWhileControlIsReadyAndTheLog) {
    std::vector<std::pair<std::string, std::string>> opened;
    remote.on_open = [&](const std::string& t, const std::string& c) { opened.emplace_back(t, c); };
    connect("desk-" + std::to_string(::getpid()));
    const Json move = Json::array({Json{{"t", "move"}, {"x", 1}, {"y", 2}}});
    Scripted::queue(1, R"({"event":"status","text":"Trying 10.0.0.9…"})");
    Scripted::queue(1, R"({"event":"open","computer":"Desk","transport":"Quic","address":"10.0.0.9:7"})");
    Scripted::queue(1, R"({"event":"video","width":1920,"height":1080})");
    ASSERT_TRUE(wait_until([&] { return remote.texture_id().has_value() && remote.view().video; }));
    EXPECT_EQ(remote.texture_id(), 5);
    EXPECT_EQ(opened.size(), 1u);
    remote.input(move);  // no "control" yet
    Scripted::queue(1, R"({"event":"control","ready":true,"text":""})");
    ASSERT_TRUE(wait_until([&] { return remote.view().control_ready == true; }));
    EXPECT_FALSE(remote.view().control_text);
    remote.input(move);
    remote.input(Json::array());
    Scripted::queue(1, R"({"event":"control","ready":false,"text":"Control ended."})");
    ASSERT_TRUE(wait_until([&] { return remote.view().control_ready == false; }));
    remote.input(move);
    EXPECT_EQ(Scripted::inputs, std::vector<std::string>{R"([{"t":"move","x":1,"y":2}])"});
    remote.end();
    EXPECT_EQ(remote.view().phase, Phase::open);  // the core's "ended" follows
    Scripted::queue(1, R"({"event":"ended","by":"you","reason":1,"text":"You ended the session."})");
    ASSERT_TRUE(wait_until([] { return called("session_free 1"); }));
    EXPECT_EQ(remote.view().message, "You ended the session.");
    EXPECT_FALSE(remote.texture_id());
    EXPECT_EQ(screen.calls.back(), (program::MethodCall{"detach", program::Value(std::int64_t(5))}));
    remote.reset();
    EXPECT_EQ(remote.view().phase, Phase::idle);

    const std::string log = todays_log();
    const std::string target = "session desk-" + std::to_string(::getpid()) + ": ";
    for (const std::string line : {"status Trying 10.0.0.9…\n", "open 10.0.0.9:7\n", "control \n",
                                   "control Control ended.\n", "ended You ended the session.\n"})
        EXPECT_NE(log.find(target + line), std::string::npos) << line << log;
    EXPECT_EQ(log.find(target + "video"), std::string::npos) << log;
}

TEST_F(RemoteTest, AScreenThatCannotBeShownIsGivenBack) {
    // No handler at all, then the program's error.
    screen.channel.set_handler(nullptr);
    connect();
    Scripted::queue(1, R"({"event":"open","computer":"Desk"})");
    ASSERT_TRUE(wait_until([&] { return Scripted::releases == 1; }));
    EXPECT_EQ(remote.view().status.size(), 0u);
    screen.channel.set_handler([](const program::MethodCall&, program::MethodResult r) {
        r.error("no-core", "libbelvantor_client.so or its screen functions are missing");
    });
    Scripted::queue(1, R"({"event":"ended","text":"x"})");
    ASSERT_TRUE(wait_until([&] { return remote.view().phase == Phase::done; }));
    connect();
    Scripted::queue(2, R"({"event":"open","computer":"Desk"})");
    ASSERT_TRUE(wait_until([&] { return Scripted::releases == 2; }));
    EXPECT_EQ(remote.view().status.back(),
              "The screen cannot be shown: libbelvantor_client.so or its screen functions are missing");
    EXPECT_EQ(remote.view().phase, Phase::open);
}

TEST_F(RemoteTest, NoCoreAndARefusedStart) {
    Remote none(messenger, nullptr, [] { return std::shared_ptr<Core>(); });
    none.connect("x", "p", *api, "/d", std::nullopt);
    EXPECT_EQ(none.view().phase, Phase::done);
    Scripted::refuse = true;
    connect();
    EXPECT_EQ(remote.view().phase, Phase::done);
    EXPECT_EQ(remote.view().message,
              texts().t("remote.couldNotStart", {{"why", "Bad state: the core refused the request"}}));
}

TEST_F(CoreBinding, AppVersionOverTheProgramsChannel) {
    program::BinaryMessenger messenger;
    program::MethodChannel app(messenger, "belvantor/app");
    std::optional<std::string> version;
    // Without a handler, the built version stays.
    load_app_version(messenger, [&](std::string v) { version = v; });
    EXPECT_EQ(version, "0.2.229");
    app.set_handler([](const program::MethodCall&, program::MethodResult r) { r.success(program::Value("0.1.0+1")); });
    load_app_version(messenger, [&](std::string v) { version = v; });
    EXPECT_EQ(version, "");
}

// The real core with narrower export lists.
TEST_F(CoreBinding, ACoreWithoutSessionInputStillRunsSessions) {
    auto opened = Core::open(BV_CORE_WITHOUT_INPUT);
    ASSERT_TRUE(opened) << opened.error();
    auto core = *opened;
    EXPECT_EQ(core->functions().session_input, nullptr);
    EXPECT_TRUE(core->host_functions());
    EXPECT_EQ(core->version(), "0.1.0");
    auto id = core->start_session({{"target", "127.0.0.1:1"}, {"dir", (state_home / "ctl").string()}});
    ASSERT_TRUE(id);
    CoreSession session(core, *id);
    session.input(Json::array({Json{{"t", "move"}, {"x", 1}, {"y", 1}}}));  // dropped
    std::vector<Json> events;
    ASSERT_TRUE(wait_until([&] {
        auto round = session.poll();
        events.insert(events.end(), round.events.begin(), round.events.end());
        return round.terminal;
    }));
    EXPECT_EQ(events.back()["event"], "failed") << events.back();
}

TEST_F(CoreBinding, ACoreWithoutHostStopIsOldForHostingOnly) {
    auto opened = Core::open(BV_CORE_WITHOUT_HOST_STOP);
    ASSERT_TRUE(opened) << opened.error();
    auto core = *opened;
    EXPECT_FALSE(core->host_functions());
    EXPECT_NE(core->functions().session_input, nullptr);
    Incoming incoming(nullptr, [&] { return core; });
    incoming.start(config());
    EXPECT_EQ(incoming.unavailable(), HostUnavailable::oldCore);
    auto id = core->start_session({{"target", "127.0.0.1:1"}, {"dir", (state_home / "ctl2").string()}});
    ASSERT_TRUE(id);
    CoreSession session(core, *id);
    ASSERT_TRUE(wait_until([&] { return session.poll().terminal; }));
}

}  // namespace
}  // namespace bv::app::core
