#include <bv/client/link/line_task.hpp>

#include <bv/lan/candidate_lines.hpp>
#include <bv/register/api.hpp>
#include <bv/register/http.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/runtime/runtime.hpp>

#include "support/host_fixture.hpp"
#include "support/nat_quic.hpp"
#include "support/netns.hpp"
#include "support/test_server_process.hpp"
#include "support/stun_peers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace bv::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lan::testing::Coturn;
using lan::testing::ScriptedPeer;
using reg::testing::TestServer;
using testing::HostState;
using testing::read_text;
using testing::ScratchFolder;

runtime::Runtime& rt() { return runtime::shared_runtime(); }

// The whole test runs in a network namespace of its own whose loopback
// also carries 198.18.77.1 to .16: candidates never name loopback, and
// probing stays inside.
std::optional<std::string> isolation_failure = "not isolated yet";
class Isolation : public ::testing::Environment {
public:
    void SetUp() override { isolation_failure = lan::testing::isolate_process(); }
};
[[maybe_unused]] const auto* isolation = ::testing::AddGlobalTestEnvironment(new Isolation);

lan::IpAddress test_ip(int n) { return asio::ip::make_address("198.18.77." + std::to_string(n)); }

// Polls `ready` until it holds or a generous limit passes (a hang guard,
// not a measurement).
template <typename F>
bool eventually(F ready, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// A log line's text after "<days> HH:MM:SS ".
std::string text_of(const std::string& line) {
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
    return second == std::string::npos ? std::string() : line.substr(second + 1);
}

// The reconnect waits the task asked for; the first `instant` pass at once,
// later ones hold the task until it is cancelled.
struct RecordedWaits {
    explicit RecordedWaits(std::size_t instant) : instant(instant) {}
    std::size_t instant;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::duration> asked;

    std::vector<std::chrono::seconds> seconds() {
        std::lock_guard lock(mutex);
        std::vector<std::chrono::seconds> out;
        for (auto d : asked) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        return out;
    }
    static LinkWait into(std::shared_ptr<RecordedWaits> self) {
        return [self](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
            std::size_t n;
            {
                std::lock_guard lock(self->mutex);
                self->asked.push_back(d);
                n = self->asked.size();
            }
            asio::steady_timer timer(co_await asio::this_coro::executor, n <= self->instant ? 0s : 3600s);
            co_await timer.async_wait(asio::use_awaitable);
        };
    }
};

// A UDP socket of the test that stands for the controller.
struct ControllerSocket {
    asio::io_context io;
    asio::ip::udp::socket socket{io};

    explicit ControllerSocket(const lan::IpAddress& ip) {
        socket.open(asio::ip::udp::v4());
        socket.bind({ip, 0});
    }
    std::string candidate(std::string kind = "host") const {
        return kind + " " + lan::socket_address_text(socket.local_endpoint());
    }

    // The next datagram within the limit, with its sender.
    std::optional<std::pair<base::Bytes, lan::SocketAddress>> receive(std::chrono::milliseconds limit) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
        base::Bytes bytes(1500);
        lan::SocketAddress from;
        const auto n = socket.receive_from(asio::buffer(bytes), from);
        bytes.resize(n);
        return std::pair{std::move(bytes), from};
    }
};

class LineTask : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (isolation_failure) {
            skip_why = *isolation_failure;
            return;
        }
        std::string why;
        if (auto c = Coturn::start("127.0.0.1", why)) first_stun.emplace(std::move(*c));
        if (first_stun)
            if (auto c = Coturn::start("127.0.0.2", why)) second_stun.emplace(std::move(*c));
        if (!second_stun) skip_why = why;
    }
    static void TearDownTestSuite() {
        first_stun.reset();
        second_stun.reset();
    }
    void SetUp() override {
        if (!skip_why.empty()) GTEST_SKIP() << skip_why;
        open_host_log(*host.shared, folder.path() / "host.log");
    }
    void TearDown() override {
        handle.reset();
        agent.reset();
    }

    static std::vector<std::string> both_stun() { return {first_stun->host_and_port(), second_stun->host_and_port()}; }

    void start(std::vector<std::string> server_args, std::vector<std::string> stun = both_stun(),
               std::size_t instant_waits = 100, std::optional<lan::AgentHandle> listening = std::nullopt) {
        server.emplace(std::move(server_args));
        crypto::CaStore authorities{{*base::from_hex(server->ca)}};
        connection = *reg::link_connection(server->address("localhost"), authorities);
        auto bound = lan::bind_nat_socket(rt().executor());
        ASSERT_TRUE(bound);
        agent = *bound;
        waits = std::make_shared<RecordedWaits>(instant_waits);
        handle.emplace(start_link(LinkInputs{
            .connection = connection,
            .server_address = server_address,
            .host = host.shared,
            .identity = std::move(*crypto::generate_identity()),
            .agent_socket = agent,
            .listening = std::move(listening),
            .stun_servers = std::move(stun),
            .wait = RecordedWaits::into(waits),
        }));
    }

    // Every event so far, in order.
    std::vector<std::string> events() {
        std::lock_guard lock(events_mutex);
        for (auto& e : host.drain()) seen_events.push_back(std::move(e));
        return seen_events;
    }
    bool has_event(const std::string& json) {
        auto all = events();
        return std::find(all.begin(), all.end(), json) != all.end();
    }
    static std::vector<std::string> texts_in(const ScratchFolder& where) {
        std::vector<std::string> out;
        for (const auto& line : lines_of(read_text(where.path() / "host.log"))) out.push_back(text_of(line));
        return out;
    }
    static bool logged_in(const ScratchFolder& where, const std::string& prefix) {
        for (const auto& t : texts_in(where))
            if (t.starts_with(prefix)) return true;
        return false;
    }
    std::vector<std::string> log_texts() { return texts_in(folder); }
    bool logged(const std::string& prefix) { return logged_in(folder, prefix); }
    std::string log_dump() { return read_text(folder.path() / "host.log"); }

    bool wait_up() {
        return eventually([&] { return has_event(R"({"event":"link","rtt_ms":null,"state":"up"})"); });
    }

    // A controller's connect through the server, relayed to the line as an
    // offer: the host's candidate lines, or the failure's text.
    std::expected<std::vector<std::string>, std::string> connect(std::vector<std::string> candidates,
                                                                 std::string session = "s1") {
        auto controller = std::move(*crypto::generate_identity());
        return rt().block_on(ask(connection, std::move(controller), std::move(candidates), std::move(session)));
    }
    static asio::awaitable<std::expected<std::vector<std::string>, std::string>> ask(
        reg::ServerConnection connection, crypto::DeviceIdentity controller, std::vector<std::string> candidates,
        std::string session) {
        reg::ConnectRequest request{std::uint64_t(std::time(nullptr)) * 1000, host_partner, std::move(candidates),
                                    session};
        auto reply = co_await reg::post_signed<reg::ConnectReply>(reg::encode_connect_request(request), connection,
                                                                  controller, "/api/connect", reg::connect_limit);
        if (!reply) co_return std::unexpected(reply.error().display());
        if (reply->session != session) co_return std::unexpected(std::string("another session"));
        co_return reply->candidates;
    }

    // The test server numbers the identities it sees from this one up; the
    // host's line is the first.
    static constexpr std::uint32_t host_partner = 123456789;
    const std::string server_address = "link.test";

    static inline std::optional<Coturn> first_stun, second_stun;
    static inline std::string skip_why;

    ScratchFolder folder;
    HostState host{rt().executor()};
    std::optional<TestServer> server;
    reg::ServerConnection connection;
    lan::NatSocketPtr agent;
    std::shared_ptr<RecordedWaits> waits;
    std::optional<LinkHandle> handle;
    std::mutex events_mutex;
    std::vector<std::string> seen_events;
};

TEST_F(LineTask, OpensWithASignedUpgradeAndGoesUp) {
    start({});
    ASSERT_TRUE(wait_up()) << log_dump();
    ASSERT_TRUE(eventually([&] { return events().size() >= 2; }));
    const auto all = events();
    EXPECT_EQ(all[0], R"({"event":"link","rtt_ms":null,"state":"up"})");
    EXPECT_EQ(all[1], R"({"event":"status","text":"Connected to link.test: others can reach this computer by its ID."})");
    EXPECT_TRUE(logged("line      open: offers for 123 456 789 come here")) << log_dump();
}

TEST_F(LineTask, FramesAndMessagesOfOtherKindsAreIgnored) {
    // A binary frame, a ping frame and a message of another type.
    start({"--line", "binary"});
    ASSERT_TRUE(wait_up()) << log_dump();
    ControllerSocket controller(test_ip(2));
    ASSERT_TRUE(connect({controller.candidate()}));  // read after them: the line is still served
    EXPECT_EQ(events().size(), 2u) << log_dump();
}

TEST_F(LineTask, RefusedOpensBackOffUpToAMinute) {
    start({"--answer", "/api/agent/line=401"}, both_stun(), 7);
    ASSERT_TRUE(eventually([&] { return waits->seconds().size() >= 8; })) << log_dump();
    const std::vector<std::chrono::seconds> want{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    EXPECT_EQ(waits->seconds(), want);
    EXPECT_TRUE(logged("line      not open: chosen error 401 (HTTP 401); again in 2 s")) << log_dump();
    EXPECT_TRUE(logged("line      not open: chosen error 401 (HTTP 401); again in 60 s")) << log_dump();
    // A host whose first open fails is down from the start.
    const auto all = events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], R"({"event":"link","rtt_ms":null,"state":"down"})");
    EXPECT_EQ(all[1], R"({"event":"status","text":"Lost the connection to link.test; reconnecting…"})");
}

TEST_F(LineTask, TheServersRefusalTextCannotForgeALogLine) {
    start({"--answer", "/api/agent/line=forge"}, both_stun(), 0);
    ASSERT_TRUE(eventually([&] { return !waits->seconds().empty(); })) << log_dump();
    EXPECT_TRUE(logged("line      not open: refused?20000 00:00:00 line      forged (HTTP 401); again in 2 s")) << log_dump();
    for (const auto& t : log_texts()) EXPECT_FALSE(t.starts_with("line      forged")) << log_dump();
}

TEST_F(LineTask, ADroppedLineGoesDownAndReopensAfterTwoSeconds) {
    start({"--line", "drop"}, both_stun(), 2);
    ASSERT_TRUE(eventually([&] { return waits->seconds().size() >= 3; })) << log_dump();
    // Every open succeeded, so every wait is the first delay again.
    EXPECT_EQ(waits->seconds(), (std::vector<std::chrono::seconds>{2s, 2s, 2s}));
    const std::vector<std::string> want{
        R"({"event":"link","rtt_ms":null,"state":"up"})",
        R"({"event":"status","text":"Connected to link.test: others can reach this computer by its ID."})",
        R"({"event":"link","rtt_ms":null,"state":"down"})",
        R"({"event":"status","text":"Lost the connection to link.test; reconnecting…"})",
        R"({"event":"link","rtt_ms":null,"state":"up"})",
        R"({"event":"status","text":"Connected to link.test again."})",
    };
    auto all = events();
    all.resize(std::min(all.size(), want.size()));
    EXPECT_EQ(all, want) << log_dump();
    EXPECT_TRUE(logged("line      closed by the link service")) << log_dump();
}

TEST_F(LineTask, PingsMeasureTheRoundTripAndASlowPongMakesTheLinkWeak) {
    start({"--pong-delay", "700"});
    ASSERT_TRUE(wait_up()) << log_dump();
    ASSERT_TRUE(eventually([&] { return events().size() >= 4; })) << log_dump();
    const auto all = events();
    // The ping that follows the welcome comes back no sooner than the delay.
    const std::string weak_prefix = R"({"event":"link","rtt_ms":)";
    ASSERT_TRUE(all[2].starts_with(weak_prefix)) << all[2];
    const auto rtt = std::stoull(all[2].substr(weak_prefix.size()));
    EXPECT_GE(rtt, 700u);
    EXPECT_TRUE(all[2].ends_with(R"(,"state":"weak"})")) << all[2];
    EXPECT_EQ(all[3], R"({"event":"status","text":"The connection to link.test is weak."})");
    EXPECT_TRUE(logged("pong      " + std::to_string(rtt) + " ms")) << log_dump();
}

TEST_F(LineTask, APingUnansweredAtTheNextTickIsLateAndMakesTheLinkWeak) {
    // A period below ten seconds is raised to ten; every pong comes later.
    start({"--ping-s", "5", "--pong-delay", "60000"});
    ASSERT_TRUE(wait_up()) << log_dump();
    ASSERT_TRUE(eventually([&] { return events().size() >= 4; }, 60s)) << log_dump();
    const auto all = events();
    EXPECT_EQ(all[2], R"({"event":"link","rtt_ms":null,"state":"weak"})");
    EXPECT_EQ(all[3], R"({"event":"status","text":"The connection to link.test is weak."})");
    EXPECT_TRUE(logged("pong      late: no answer to the last ping")) << log_dump();
}

TEST_F(LineTask, HealthyPongsLeaveNoLogLine) {
    start({});
    ASSERT_TRUE(wait_up()) << log_dump();
    // An offer after the welcome's ping: by its answer the pong has come.
    ControllerSocket peer(test_ip(2));
    ASSERT_TRUE(connect({peer.candidate()}));
    EXPECT_FALSE(logged("pong")) << log_dump();
    EXPECT_EQ(events().size(), 2u);
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string quoted_list(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? ", \"" : "\"") + lines[i] + "\"";
    return out + "]";
}

// The link state from one report after another, as a table.
TEST(TrackLinkState, PongsAndLineReports) {
    struct Step {
        LinkReport report;
        LinkState after;
        std::optional<std::string> line;  // what host.log gains besides the events' lines
        std::vector<std::string> events;
    };
    const std::string up = R"({"event":"link","rtt_ms":null,"state":"up"})";
    const std::string weak = R"({"event":"status","text":"The connection to srv is weak."})";
    const std::vector<Step> steps{
        {PongIn{5}, LinkState::Up, std::nullopt,
         {R"({"event":"link","rtt_ms":5,"state":"up"})",
          R"({"event":"status","text":"Connected to srv: others can reach this computer by its ID."})"}},
        {PongIn{600}, LinkState::Up, std::nullopt, {}},
        {PongIn{601}, LinkState::Weak, "pong      601 ms", {R"({"event":"link","rtt_ms":601,"state":"weak"})", weak}},
        {PongIn{12}, LinkState::Up, std::nullopt, {R"({"event":"link","rtt_ms":12,"state":"up"})"}},
        {PongIn{0}, LinkState::Up, std::nullopt, {}},
        {PongLate{}, LinkState::Weak, "pong      late: no answer to the last ping",
         {R"({"event":"link","rtt_ms":null,"state":"weak"})", weak}},
        {LinkNote{"birthday  no probe arrived"}, LinkState::Weak, "birthday  no probe arrived", {}},
        {LineDown{"closed by the link service"}, LinkState::Down, "line      closed by the link service",
         {R"({"event":"link","rtt_ms":null,"state":"down"})",
          R"({"event":"status","text":"Lost the connection to srv; reconnecting…"})"}},
        {PongIn{5}, LinkState::Down, std::nullopt, {}},
        {PongIn{601}, LinkState::Down, std::nullopt, {}},
        {PongLate{}, LinkState::Down, std::nullopt, {}},
        {LineDown{"not open: refused; again in 4 s"}, LinkState::Down, "line      not open: refused; again in 4 s", {}},
        {LineOpen{123456789}, LinkState::Up, "line      open: offers for 123 456 789 come here",
         {up, R"({"event":"status","text":"Connected to srv again."})"}},
        {LineOpen{987654321}, LinkState::Up, "line      open: offers for 987 654 321 come here", {}},
    };
    ScratchFolder folder;
    HostState host(rt().executor());
    open_host_log(*host.shared, folder.path() / "host.log");
    LinkLog log{"srv", host.shared, std::make_shared<LinkStateCell>(LinkState::None)};
    std::size_t lines = 0;
    for (const auto& step : steps) {
        const auto named = link_report_text(step.report);
        track_link_state(log, step.report);
        EXPECT_EQ(log.state->load(), step.after) << named;
        EXPECT_EQ(host.drain(), step.events) << named;
        const auto now = lines_of(read_text(folder.path() / "host.log"));
        // Each event writes its own line besides the report's.
        const std::size_t want = lines + step.line.has_value() + step.events.size();
        ASSERT_EQ(now.size(), want) << named;
        if (step.line) {
            EXPECT_EQ(text_of(now[lines]), *step.line);
        }
        lines = now.size();
    }
}

TEST_F(LineTask, AnOfferIsAnsweredWithTheAgentsPortAndPunchedTowardTheController) {
    ControllerSocket controller(test_ip(2));
    start({});
    ASSERT_TRUE(wait_up()) << log_dump();
    auto answer = connect({controller.candidate()});
    ASSERT_TRUE(answer) << answer.error();
    const auto port = agent->local_port();
    const auto parsed = lan::parse_candidates(*answer);
    EXPECT_FALSE(parsed.empty()) << quoted_list(*answer);
    for (const auto& c : parsed) EXPECT_EQ(c.address.port(), port) << lan::socket_address_text(c.address);
    // The servers saw the agent's socket itself.
    EXPECT_TRUE(holds(*answer, "srflx 127.0.0.1:" + std::to_string(port))) << quoted_list(*answer);
    EXPECT_FALSE(lan::has_nat_hard(*answer));

    auto heard = controller.receive(10000ms);
    ASSERT_TRUE(heard) << log_dump();
    EXPECT_TRUE(lan::is_stun(heard->first));
    EXPECT_EQ(lan::stun_type(heard->first), lan::stun_binding_indication);
    EXPECT_EQ(heard->second.port(), port);

    const auto texts = log_texts();
    auto offer = std::find_if(texts.begin(), texts.end(), [](auto& t) { return t.starts_with("offer     "); });
    ASSERT_NE(offer, texts.end()) << log_dump();
    EXPECT_TRUE(offer->starts_with("offer     from 127.0.0.1 (key ")) << *offer;
    EXPECT_TRUE(offer->ends_with("\u2026), its candidates [" +
                                 lan::socket_address_text(controller.socket.local_endpoint()) + "]"))
        << *offer;
    EXPECT_TRUE(holds(texts, "answer    " + quoted_list(*answer) + "; punching")) << log_dump();
    EXPECT_FALSE(logged("birthday")) << log_dump();
}

// STUN servers at two IPs that see the agent's socket at two addresses.
struct HardNatStun {
    ScriptedPeer elsewhere{"127.0.0.3", ScriptedPeer::stun_server(lan::SocketAddress(asio::ip::make_address("203.0.113.9"), 6000))};
    std::vector<std::string> servers(const Coturn& first) const {
        return {first.host_and_port(), lan::socket_address_text(elsewhere.address())};
    }
};

TEST_F(LineTask, AHardNatHereCutsTheAnswerToFifteenHostLinesAndTheMarker) {
    ControllerSocket controller(test_ip(2));
    HardNatStun stun;
    start({}, stun.servers(*first_stun));
    ASSERT_TRUE(wait_up()) << log_dump();
    auto answer = connect({controller.candidate()});
    ASSERT_TRUE(answer) << answer.error();
    // Sixteen local addresses: the first fifteen, no "srflx", the marker.
    ASSERT_EQ(answer->size(), 16u) << quoted_list(*answer);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ((*answer)[i], "host " + lan::socket_address_text({test_ip(i + 1), agent->local_port()}));
    EXPECT_EQ(answer->back(), "nat hard");
    // Without the agent's QUIC listening details no probe socket is opened.
    EXPECT_FALSE(logged("birthday")) << log_dump();
}

lan::QuicServerSettings server_settings() {
    auto tls = crypto::server_tls_config(lan::testing::identity(), crypto::new_device_cert_verifier());
    return {*tls, session::quic_transport_config()};
}

TEST_F(LineTask, AHardNatHereRacesProbeSocketsTowardTheControllerAndHandsTheWinnerToTheAgent) {
    ControllerSocket controller(test_ip(2));
    HardNatStun stun;
    auto handed = std::make_shared<lan::CommandQueue>(rt().executor(), 4);
    start({"--controller-ip", test_ip(2).to_string()}, stun.servers(*first_stun), 100,
          lan::AgentHandle{server_settings(), lan::CommandSender(handed)});
    ASSERT_TRUE(wait_up()) << log_dump();
    auto answer = connect({controller.candidate("srflx")});
    ASSERT_TRUE(answer) << answer.error();
    // A probe socket's indication, not the agent's punching: answered, it
    // makes that socket the winner.
    std::optional<std::pair<base::Bytes, lan::SocketAddress>> probe;
    ASSERT_TRUE(eventually([&] {
        probe = controller.receive(100ms);
        return probe && probe->second.port() != agent->local_port();
    })) << log_dump();
    const auto reply = lan::stun_header(lan::stun_binding_indication, lan::stun_transaction_id(probe->first));
    controller.socket.send_to(asio::buffer(reply), probe->second);
    ASSERT_TRUE(eventually([&] { return logged("birthday  a probe reached port "); })) << log_dump();
    EXPECT_TRUE(logged("birthday  hard NAT here: ")) << log_dump();
    EXPECT_TRUE(logged("birthday  a probe reached port " + std::to_string(probe->second.port()) + "; listening there"))
        << log_dump();
    EXPECT_TRUE(eventually([&] { return handed->try_receive().has_value(); }));
}

TEST_F(LineTask, BirthdayProbingOnlyWhenExactlyOneSideIsHardAndOnlyTowardTheAddressTheServerSaw) {
    struct Case {
        const char* name;
        bool here_hard;
        std::vector<std::string> lines;
        int seen_ip;  // the server's controller_ip
        std::string birthday;  // the log text, or empty for no probing
    };
    const std::string srflx = "srflx " + test_ip(2).to_string() + ":7000";
    const std::vector<Case> cases{
        {"hard there", false, {srflx, "nat hard"}, 2, "birthday  hard NAT there: probing 198.18.77.2"},
        {"hard there, seen elsewhere", false, {srflx, "nat hard"}, 4, ""},
        {"hard there, no srflx", false, {"host 198.18.77.2:7000", "nat hard"}, 2, ""},
        {"hard on both sides", true, {srflx, "nat hard"}, 2, ""},
        {"easy on both sides", false, {srflx}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder case_folder;
        open_host_log(*host.shared, case_folder.path() / "host.log");
        HardNatStun stun;
        auto handed = std::make_shared<lan::CommandQueue>(rt().executor(), 4);
        start({"--controller-ip", test_ip(c.seen_ip).to_string()}, c.here_hard ? stun.servers(*first_stun) : both_stun(),
              100, lan::AgentHandle{server_settings(), lan::CommandSender(handed)});
        ASSERT_TRUE(eventually([&] { return logged_in(case_folder, "line      open"); }));
        auto answer = connect(c.lines);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(lan::has_nat_hard(*answer), c.here_hard);
        bool any = false;
        for (const auto& t : texts_in(case_folder)) any |= t.starts_with("birthday");
        if (c.birthday.empty())
            EXPECT_FALSE(any) << read_text(case_folder.path() / "host.log");
        else
            EXPECT_TRUE(logged_in(case_folder, c.birthday)) << read_text(case_folder.path() / "host.log");
        handle.reset();
    }
}

TEST_F(LineTask, NoStunAnswerLeavesHostLinesOnly) {
    ControllerSocket controller(test_ip(2));
    ScriptedPeer silent("127.0.0.3", ScriptedPeer::silent());
    start({}, {lan::socket_address_text(silent.address())});
    ASSERT_TRUE(wait_up()) << log_dump();
    auto answer = connect({controller.candidate()});
    ASSERT_TRUE(answer) << answer.error();
    for (const auto& line : *answer) EXPECT_TRUE(line.starts_with("host ")) << line;
}

TEST_F(LineTask, TheServersTextsInAnOfferCannotForgeALogLine) {
    ControllerSocket controller(test_ip(2));
    start({"--controller-ip", "127.0.0.1\n19000 00:00:00 line      forged", "--controller-key",
           "ab\ncd\xe2\x80\xae" "0123456789tail"});
    ASSERT_TRUE(wait_up()) << log_dump();
    ASSERT_TRUE(connect({controller.candidate()}));
    const auto texts = log_texts();
    for (const auto& t : texts) EXPECT_FALSE(t.starts_with("line      forged")) << log_dump();
    auto offer = std::find_if(texts.begin(), texts.end(), [](auto& t) { return t.starts_with("offer     "); });
    ASSERT_NE(offer, texts.end()) << log_dump();
    // The key's first 16 bytes, the override's hidden characters as "?".
    EXPECT_TRUE(offer->starts_with("offer     from 127.0.0.1?19000 00:00:00 line      forged (key ab?cd?01234567\u2026)"))
        << *offer;
    // The link stays up: nothing of the offer counted as a line text.
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(LineTask, TwoOffersCloseTogetherAreBothAnswered) {
    ControllerSocket first(test_ip(2));
    ControllerSocket second(test_ip(3));
    start({});
    ASSERT_TRUE(wait_up()) << log_dump();
    std::expected<std::vector<std::string>, std::string> a, b;
    std::thread other([&] { b = connect({second.candidate()}, "s2"); });
    a = connect({first.candidate()}, "s1");
    other.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_FALSE(lan::parse_candidates(*a).empty());
    EXPECT_FALSE(lan::parse_candidates(*b).empty());
    int answers = 0;
    for (const auto& t : log_texts()) answers += t.starts_with("answer    ");
    EXPECT_EQ(answers, 2) << log_dump();
    // Both controllers were punched.
    EXPECT_TRUE(first.receive(10000ms));
    EXPECT_TRUE(second.receive(10000ms));
}

}  // namespace
}  // namespace bv::client
