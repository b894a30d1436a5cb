// The controller's connect procedure: its rules in tables, then the
// product's controller (the session peer program) reaching a whole host by
// address inside a network namespace of the test, and an organisation
// server's lookup with the test registration server.

#include <bv/client/session/connect.hpp>
#include <bv/client/session/connect_texts.hpp>

#include "support/host_peers.hpp"
#include "support/test_server_process.hpp"
#include "support/x_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace bv::client {
namespace {

using nlohmann::json;
using testing::HostPeer;
using testing::Peer;
using testing::peer_program;

lan::SocketAddress at(const char* ip, std::uint16_t port) {
    return lan::SocketAddress(boost::asio::ip::make_address(ip), port);
}

TEST(ConnectRules, TargetsReadAsAddressesOrNames) {
    struct Case {
        const char* text;
        TargetForm form;
    };
    const Case cases[] = {
        {"192.0.2.7", at("192.0.2.7", 47810)},
        {"192.0.2.7:5000", at("192.0.2.7", 5000)},
        {"[2001:db8::1]:5000", at("2001:db8::1", 5000)},
        {"2001:db8::1", at("2001:db8::1", 47810)},
        {"localhost", HostName{"localhost", 47810}},
        {"localhost:5000", HostName{"localhost", 5000}},
        {"localhost:+5000", HostName{"localhost", 5000}},
        {"localhost:70000", HostName{"localhost:70000", 47810}},
        {"localhost:", HostName{"localhost:", 47810}},
        {"localhost:+", HostName{"localhost:+", 47810}},
        {"localhost:-1", HostName{"localhost:-1", 47810}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_target(c.text), c.form) << c.text;
}

TEST(ConnectRules, TheHelloAsksForWhatTheRequestWants) {
    SessionRequest request;
    EXPECT_EQ(requested_capabilities(request), (std::vector<std::string>{"video-h264/1", "input/1", "ctrl-as-command/1"}));
    request.control = false;
    EXPECT_EQ(requested_capabilities(request), std::vector<std::string>{"video-h264/1"});
    request.video = false;
    request.control = true;
    EXPECT_TRUE(requested_capabilities(request).empty());
    const auto hello = hello_settings(request, 123456789);
    EXPECT_EQ(hello.controller_name, "Belvantor");
    EXPECT_EQ(hello.app_version, "0.1.0");
    EXPECT_EQ(hello.requested_permissions, 255u);
    EXPECT_EQ(hello.target_partner_id, 123456789u);
    request.name = " Desk ";
    EXPECT_EQ(hello_settings(request, 0).controller_name, " Desk ");
}

TEST(ConnectRules, FailureTexts) {
    EXPECT_EQ(refusal_text(6, false), "Wrong password.");
    EXPECT_EQ(refusal_text(6, true), "This computer needs its password.");
    EXPECT_EQ(refusal_text(5, true), "The other computer is busy with another session.");
    for (std::uint32_t code : {0u, 9u, 11u})
        EXPECT_EQ(refusal_text(code, false), "The session ended (code " + std::to_string(code) + ").");
    EXPECT_EQ(explain_connect_error("x (HTTP 404) y (HTTP 409)"), "This computer is not online.");
    EXPECT_EQ(explain_connect_error("unknown computer (HTTP 404)"), "No computer has this ID.");
    EXPECT_EQ(explain_connect_error("late (HTTP 504)"), "The computer did not answer the link service in time.");
    EXPECT_EQ(explain_connect_error("no (HTTP 403)"), "The computer refused.");
    EXPECT_EQ(explain_connect_error("the register server timed out"), "the register server timed out");
    EXPECT_EQ(connect_text::connecting_to(at("127.0.0.1", 47810)), "Connecting to 127.0.0.1:47810\u2026");
}

TEST(ConnectRules, LookupsGiveTheirIpAddressesOnly) {
    reg::Lookup lookup;
    lookup.port = 5000;
    lookup.addresses = {"host.example", "10.0.0.2", "2001:db8::5", "bad"};
    EXPECT_EQ(lookup_addresses(lookup), (std::vector<lan::SocketAddress>{at("10.0.0.2", 5000), at("2001:db8::5", 5000)}));
    lookup.addresses = {"only.names.example"};
    EXPECT_TRUE(lookup_addresses(lookup).empty());
    EXPECT_FALSE(accepted_identity(std::string(63, 'a')));
    EXPECT_FALSE(accepted_identity(std::nullopt));
    EXPECT_TRUE(accepted_identity(std::string(64, 'A')));
}

// The session peer: every event as JSON, in order.
class SessionPeer : public Peer {
public:
    SessionPeer(const testing::NetNamespace& ns, const json& request, const std::filesystem::path& errors,
                std::vector<std::string> more = {})
        : Peer(ns, command(request, std::move(more)), errors) {}

    // Events up to the first of "open", "failed" or "identity_changed".
    std::vector<json> until_outcome() {
        std::vector<json> events;
        while (auto line = until("event ")) {
            events.push_back(json::parse(line->substr(6)));
            const auto kind = events.back()["event"];
            if (kind == "open" || kind == "failed" || kind == "identity_changed") break;
        }
        return events;
    }

private:
    static std::vector<std::string> command(const json& request, std::vector<std::string> more) {
        std::vector<std::string> argv{peer_program("bv_client_session_peer"), request.dump()};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }
};

class ConnectByAddress : public ::testing::Test {
public:
    void SetUp() override {
        if (auto why = lan::testing::netns_unavailable()) GTEST_SKIP() << *why;
        auto made = testing::NetNamespace::create(lan::testing::unique_netns_prefix() + "connect");
        ASSERT_TRUE(made) << made.error();
        ns.emplace(std::move(*made));
        host.emplace(*ns,
                     json{{"dir", (folder.path() / "host").string()}, {"bind", "127.0.0.1"}, {"password", "pw"},
                          {"name", "Desk"}},
                     folder.path() / "host.err", std::vector<std::string>{"DISPLAY=" + x.display()});
        ASSERT_TRUE(host->event("ready")) << host->story();
    }
    json request(json more = json::object()) const {
        json r{{"target", " 127.0.0.1 "}, {"password", "pw"}, {"dir", (folder.path() / "controller").string()}};
        r.update(more);
        return r;
    }
    // One session peer to its outcome; an opened session is ended again.
    std::vector<json> connect(const json& r, bool prompted, std::vector<std::string> more = {}) {
        SessionPeer peer(*ns, r, folder.path() / ("peer" + std::to_string(++peers) + ".err"), std::move(more));
        if (prompted) host->allow_next();
        auto events = peer.until_outcome();
        if (!events.empty() && events.back()["event"] == "open") {
            peer.send("end");
            EXPECT_TRUE(peer.until("closed")) << peer.story();
            // The host's session is over before the next one comes.
            std::optional<json> ended;
            while ((ended = host->event("session")) && (*ended)["state"] != "ended") {
            }
            EXPECT_TRUE(ended) << host->story();
        }
        return events;
    }

    media::testing::XServer x;
    testing::ScratchFolder folder;
    std::optional<testing::NetNamespace> ns;
    std::optional<HostPeer> host;
    int peers = 0;
};

TEST_F(ConnectByAddress, OpensOverQuicThenPinnedThenOverTcpWithoutUdp) {
    auto events = connect(request(), true);
    ASSERT_EQ(events.size(), 2u) << events.back();
    EXPECT_EQ(events[0], (json{{"event", "status"}, {"text", "Connecting to 127.0.0.1:47810\u2026"}}));
    EXPECT_EQ(events[1], (json{{"event", "open"}, {"permissions", events[1]["permissions"]}, {"transport", "Quic"},
                               {"address", "127.0.0.1:47810"}, {"computer", "Desk"}, {"trust", "unknown"}}))
        << events[1];

    events = connect(request(), true);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["trust"], "pinned") << events.back();

    auto rules = ns->nft("table inet blocked {\n"
                         "  chain input {\n"
                         "    type filter hook input priority 0;\n"
                         "    meta l4proto udp drop\n"
                         "  }\n"
                         "}\n");
    ASSERT_TRUE(rules.has_value()) << rules.error();
    events = connect(request(), true);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["transport"], "Tcp") << events.back();
}

TEST_F(ConnectByAddress, RefusalsAreFinalSentences) {
    auto events = connect(request({{"password", "wrong"}}), false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (json{{"event", "failed"}, {"code", 6}, {"text", "Wrong password."}}));
    events = connect(request({{"password", ""}}), false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (json{{"event", "failed"}, {"code", 6}, {"text", "This computer needs its password."}}));
    host->send(R"(set {"allow":false})");
    events = connect(request(), false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["code"], 3) << events.back();
}

TEST_F(ConnectByAddress, AChangedIdentityIsReportedAndOpensOnceAccepted) {
    ASSERT_FALSE(connect(request(), true).empty());
    // Another computer at the same address: a host with a new identity.
    host->stop();
    host.emplace(*ns,
                 json{{"dir", (folder.path() / "other host").string()}, {"bind", "127.0.0.1"}, {"password", "pw"}},
                 folder.path() / "host2.err", std::vector<std::string>{"DISPLAY=" + x.display()});
    ASSERT_TRUE(host->event("ready")) << host->story();
    auto events = connect(request(), false);
    ASSERT_FALSE(events.empty());
    const auto changed = events.back();
    ASSERT_EQ(changed["event"], "identity_changed") << changed;
    for (const char* key : {"pinned", "now"}) {
        const auto hex = changed[key].get<std::string>();
        EXPECT_EQ(hex.size(), 64u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    events = connect(request({{"accept_identity", changed["now"]}}), true);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["trust"], "unknown") << events.back();
    events = connect(request(), true);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["trust"], "pinned") << events.back();
}

TEST_F(ConnectByAddress, FailuresOfTheSearchAreItsTexts) {
    struct Case {
        json request;
        std::string text;
    };
    const Case cases[] = {
        {request({{"target", "123 456 789"}}), "A Computer ID needs a server: choose one in the Server tab."},
        {request({{"target", "no-such-name.invalid"}}),
         "Not a Computer ID, an address or a known name: no-such-name.invalid"},
        {request({{"target", "123456789"}, {"server", "127.0.0.1:9"}, {"server_pin", std::string(63, 'a')}}),
         "This server needs its certificate pin (Server tab)."},
        // A closed port: QUIC times out, TCP is refused by the system.
        {request({{"target", "127.0.0.1:9"}}),
         "The computer did not answer. (QUIC: timed out; TCP: Connection refused)"},
    };
    for (const auto& c : cases) {
        auto events = connect(c.request, false);
        ASSERT_FALSE(events.empty()) << c.request;
        EXPECT_EQ(events.back(), (json{{"event", "failed"}, {"code", 0}, {"text", c.text}})) << c.request;
    }
}

TEST_F(ConnectByAddress, ASecondControllerIsToldTheHostIsBusy) {
    SessionPeer first(*ns, request(), folder.path() / "first.err");
    host->allow_next();
    auto events = first.until_outcome();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "open") << events.back();
    events = connect(request({{"dir", (folder.path() / "second").string()}}), false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              (json{{"event", "failed"}, {"code", 5}, {"text", "The other computer is busy with another session."}}));
    first.send("end");
    EXPECT_TRUE(first.until("closed")) << first.story();
}

TEST_F(ConnectByAddress, ASilentResolverIsLeftBehindWhenTheProcedureIsDropped) {
    // The namespace's resolver asks a UDP socket on its loopback that never
    // answers (ip netns exec lays /etc/netns/<name>/resolv.conf over the
    // system's).
    auto thread = lan::testing::NamespaceThread::enter(*ns);
    ASSERT_TRUE(thread) << thread.error();
    const int silent = (*thread)->run([] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? fd : -1;
    });
    ASSERT_GE(silent, 0);
    const auto etc = std::filesystem::path("/etc/netns") / ns->name();
    std::filesystem::create_directories(etc);
    testing::write_text(etc / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");

    SessionPeer peer(*ns, request({{"target", "silent.example"}}), folder.path() / "peer.err",
                     {"--drop-after-ms", "300", "--then", request().dump()});
    auto dropped = peer.until("dropped ms=");
    host->allow_next();
    auto events = peer.until_outcome();
    std::filesystem::remove_all(etc);
    ::close(silent);
    ASSERT_TRUE(dropped) << peer.story();
    // The name was still being resolved when the procedure was dropped.
    EXPECT_EQ(std::count(peer.seen.begin(), peer.seen.end(), "finished before the drop"), 0) << peer.story();
    EXPECT_LT(std::stoi(dropped->substr(11)), 50) << *dropped;
    ASSERT_FALSE(events.empty()) << peer.story();
    EXPECT_EQ(events.back()["event"], "open") << events.back();
    peer.send("end");
    EXPECT_TRUE(peer.until("closed")) << peer.story();
}

// The host registered with a test registration server inside the
// namespace, which then answers lookups as an organisation server.
class ThroughOrganisation : public ConnectByAddress {
public:
    void TearDown() override {
        if (host) host->stop();
        host.reset();
        if (thread && server) (*thread)->run([&] { server.reset(); });
    }
    // The server with `args`, the host registered with it; its partner id.
    std::string start_server(std::vector<std::string> args) {
        if (!thread) {
            auto entered = lan::testing::NamespaceThread::enter(*ns);
            EXPECT_TRUE(entered) << entered.error();
            if (!entered) return {};
            thread = std::move(*entered);
        }
        if (host) host->stop();
        host.reset();
        if (server) (*thread)->run([&] { server.reset(); });
        server = (*thread)->run([&] { return std::make_unique<reg::testing::TestServer>(args); });
        host.emplace(*ns,
                     json{{"dir", (folder.path() / "host").string()}, {"bind", "127.0.0.1"}, {"password", "pw"},
                          {"name", "Desk"}, {"server", server->address()}, {"server_pin", server->pin}},
                     folder.path() / ("host" + std::to_string(++hosts) + ".err"),
                     std::vector<std::string>{"DISPLAY=" + x.display()});
        auto ready = host->event("ready");
        EXPECT_TRUE(ready && (*ready)["partner_id"].is_string()) << host->story();
        return ready ? (*ready)["partner_id"].get<std::string>() : std::string();
    }
    json by_partner(const std::string& partner, json more = json::object()) const {
        json r = request({{"target", partner}, {"server", server->address()}, {"server_pin", server->pin}});
        r.update(more);
        return r;
    }
    std::vector<std::string> statuses(const std::vector<json>& events) const {
        std::vector<std::string> texts;
        for (const auto& e : events)
            if (e["event"] == "status") texts.push_back(e["text"]);
        return texts;
    }

    std::optional<std::unique_ptr<lan::testing::NamespaceThread>> thread;
    std::unique_ptr<reg::testing::TestServer> server;
    int hosts = 0;
};

TEST_F(ThroughOrganisation, TheLookupSaysWhereAndTheBindingVouchesForTheHost) {
    const auto partner = start_server({});
    auto events = connect(by_partner(partner), true);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(statuses(events), (std::vector<std::string>{"Asking " + server->address() + " where the computer is\u2026",
                                                          "Connecting to 127.0.0.1:47810\u2026"}));
    EXPECT_EQ(events.back()["event"], "open") << events.back();
    EXPECT_EQ(events.back()["trust"], "bound") << events.back();
}

TEST_F(ThroughOrganisation, ADeadFirstAddressIsGivenUpAndTheSecondOpens) {
    // 192.0.2.7 is a neighbour on a link whose other end takes nothing in:
    // every packet to it is lost without an answer.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
          {"addr", "add", "192.0.2.1/24", "dev", "v0"}, {"link", "set", "v0", "up"}, {"link", "set", "v1", "up"},
          {"neigh", "add", "192.0.2.7", "lladdr", "02:00:00:00:00:07", "dev", "v0"}}) {
        auto done = ns->ip(command);
        ASSERT_TRUE(done) << done.error();
    }
    const auto partner = start_server({"--lookup-address", "192.0.2.7", "--lookup-address", "127.0.0.1"});
    auto events = connect(by_partner(partner), true);
    EXPECT_EQ(statuses(events), (std::vector<std::string>{"Asking " + server->address() + " where the computer is\u2026",
                                                          "Connecting to 192.0.2.7:47810\u2026",
                                                          "Connecting to 127.0.0.1:47810\u2026"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "open") << events.back();

    // That address alone: both transports time out.
    const auto alone = start_server({"--lookup-address", "192.0.2.7"});
    events = connect(by_partner(alone), false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (json{{"event", "failed"},
                                   {"code", 0},
                                   {"text", "The computer did not answer. (QUIC: timed out; TCP: timed out)"}}));
}

TEST_F(ThroughOrganisation, AnAccountGrantOpensOrThePasswordIsTheWayIn) {
    struct Case {
        std::vector<std::string> server_args;
        const char* token;
        const char* password;
        std::string status;  // the grant's status line, if any
        bool prompted;       // a grant opens without asking the person
    };
    const std::string way_in = "): the password is the way in.";
    const Case cases[] = {
        {{}, "good-token", "not the password", "", false},
        {{"--answer", "/api/grant=401", "--error-text", "token expired"}, "t", "pw",
         "No account access (token expired (HTTP 401)" + way_in, true},
        {{"--answer", "/api/grant=silent"}, "t", "pw", "No account access (the register server timed out" + way_in,
         true},
        {{"--answer", "/api/grant=shape"}, "t", "pw",
         "No account access (unexpected answer from the register server" + way_in, true},
    };
    for (const auto& c : cases) {
        const auto partner = start_server(c.server_args);
        auto events = connect(by_partner(partner, {{"token", c.token}, {"password", c.password}}), c.prompted,
                              {"--grant-limit-ms", "1500"});
        ASSERT_FALSE(events.empty()) << c.token;
        EXPECT_EQ(events.back()["event"], "open") << events.back();
        const auto lines = statuses(events);
        if (c.status.empty()) {
            EXPECT_EQ(lines.size(), 2u) << events.back();
        } else {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.status), lines.end()) << c.status;
        }
    }
}

TEST_F(ThroughOrganisation, ARecordThatDoesNotVouchForTheHostEndsTheSearch) {
    // Another partner id: the record does not check. Another key: the host
    // is refused before any password goes out.
    const std::pair<const char*, const char*> cases[] = {
        {"other-partner", "The server's record of this computer does not check."},
        {"other-key", "the computer presented another key than its binding"},
    };
    for (const auto& [kind, text] : cases) {
        const auto partner = start_server({"--lookup-binding", kind});
        auto events = connect(by_partner(partner), false);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), (json{{"event", "failed"}, {"code", 0}, {"text", text}})) << kind;
    }
}

TEST_F(ThroughOrganisation, NoGrantIsAskedWithoutATokenOrForAnAddress) {
    const auto partner = start_server({"--log-requests"});
    auto events = connect(by_partner(partner), true);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "open") << events.back();
    // By address, even with a token and the server: the host, registered
    // under its partner id, refuses a Hello for none (code 8), and no grant
    // was asked for on the way.
    events = connect(request({{"token", "good-token"}, {"server", server->address()}, {"server_pin", server->pin}}),
                     false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["code"], 8) << events.back();
    // A last lookup marks the end of what the server was asked.
    (void)connect(by_partner("999 999 999"), false);
    for (;;) {
        const auto line = server->next_line("request");
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find("/api/grant"), std::string::npos) << line;
        if (line.find("/api/lookup/999999999") != std::string::npos) break;
    }
}

TEST_F(ThroughOrganisation, AnUnknownComputerIsTheServersOwn404) {
    // The server's text, not the link service's sentence.
    start_server({});
    auto events = connect(by_partner("999 999 999"), false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (json{{"event", "failed"},
                                   {"code", 0},
                                   {"text", server->address() + ": unknown computer (HTTP 404)"}}));
}

}  // namespace
}  // namespace bv::client
