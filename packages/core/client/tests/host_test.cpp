// A whole host from its HostConfig, in a process of its own inside a network
// namespace of the test, showing a private X server: it starts, listens on
// the first free of five ports, takes settings, admits a controller process
// that connects by address and password, and stops with nothing left
// running, also while a TCP session is open, and keeps small logs through a
// flood of connections that never log in. The small functions of the host
// main task are checked in tables.

#include <bv/client/host/host.hpp>

#include "support/controller_agent.hpp"
#include "support/host_fixture.hpp"
#include "support/host_peers.hpp"
#include "support/netns.hpp"
#include "support/test_server_process.hpp"
#include "support/x_cursor.hpp"
#include "support/x_server.hpp"

#include <bv/crypto/tls.hpp>
#include <bv/session/quic/endpoint.hpp>
#include <bv/session/quic/udp.hpp>
#include <bv/session/stream_router.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <xcb/xcb.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

namespace bv::client {
namespace {

using namespace std::chrono_literals;
using lan::testing::NetNamespace;
using testing::ControllerPeer;
using testing::HostPeer;
using testing::WholeHost;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The texts of "host.log" without their time stamps.
std::vector<std::string> log_texts(const std::filesystem::path& dir) {
    std::vector<std::string> texts;
    for (const auto& line : lines_of(testing::read_text(dir / "host.log"))) {
        const auto first = line.find(' ');
        texts.push_back(line.substr(line.find(' ', first + 1) + 1));
    }
    return texts;
}

std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); }));
}

std::ptrdiff_t index_of(const std::vector<std::string>& lines, std::string_view prefix) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    return it == lines.end() ? -1 : it - lines.begin();
}

// Nothing of a served session or of the agent is left in the host process.
void expect_nothing_left(const std::string& left, const std::string& story = {}) {
    EXPECT_NE(left.find("sockets=0 "), std::string::npos) << left << "\n" << story;
    for (const char* thread : {"video-source", "h264-encoder", "bv-video"})
        EXPECT_EQ(left.find(thread), std::string::npos) << left;
}

// Where the pointer of the X server is.
std::pair<int, int> pointer_of(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    std::pair<int, int> at{-1, -1};
    if (reply) at = {reply->root_x, reply->root_y};
    std::free(reply);
    xcb_disconnect(c);
    return at;
}

TEST_F(WholeHost, StartsListensAnnouncesAndStopsWithNothingLeft) {
    media::testing::XServer x;
    // An address besides loopback, to be announced.
    ASSERT_TRUE(ns->ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    ASSERT_TRUE(ns->ip({"addr", "add", "10.9.8.7/24", "dev", "v0"}));
    for (const char* link : {"v0", "v1"}) ASSERT_TRUE(ns->ip({"link", "set", link, "up"}));

    HostPeer host(*ns, config({{"port", 0}, {"name", "   "}}), errors(), {"DISPLAY=" + x.display(), "HOSTNAME=desk-7"});
    auto ready = host.event("ready");
    ASSERT_TRUE(ready) << host.story();
    EXPECT_TRUE((*ready)["partner_id"].is_null());
    EXPECT_TRUE((*ready)["server"].is_null());
    const auto password = (*ready)["password"].get<std::string>();
    EXPECT_EQ(password.size(), random_code_length);
    EXPECT_EQ(password.find_first_not_of(random_code_alphabet), std::string::npos) << password;
    ASSERT_EQ((*ready)["addresses"].size(), 1u) << *ready;
    const auto address = (*ready)["addresses"][0].get<std::string>();
    ASSERT_TRUE(address.starts_with("10.9.8.7:")) << address;
    EXPECT_NE(address, "10.9.8.7:0");

    EXPECT_TRUE(std::filesystem::exists(dir() / "identity.pk8"));
    EXPECT_TRUE(std::filesystem::exists(dir() / "connections.log"));
    auto texts = log_texts(dir());
    ASSERT_GE(texts.size(), 3u);
    EXPECT_TRUE(texts[0].starts_with("identity  ")) << texts[0];
    EXPECT_EQ(texts[0].size(), 10u + 71u) << texts[0];
    // Port 0 is the system's choice: once, and no word of a taken port.
    EXPECT_EQ(texts[1], "listening 0.0.0.0:" + address.substr(9) + " (QUIC on UDP, TCP fallback)");
    EXPECT_EQ(count_starting(texts, "listen    "), 0u);
    EXPECT_EQ(count_starting(texts, "video     not available"), 0u);
    EXPECT_TRUE(texts[2].starts_with("event     {\"addresses\":")) << texts[2];
    EXPECT_EQ(texts[2].find("password"), std::string::npos) << texts[2];

    // A name of spaces only gives the computer's name, here from HOSTNAME.
    ControllerPeer controller(*ns, controller_dir(1), address, password);
    host.allow_next();
    auto opened = controller.until("opened ");
    ASSERT_TRUE(opened) << controller.story() << host.story();
    EXPECT_TRUE(opened->ends_with(" name=desk-7")) << *opened;
    controller.send("end");
    EXPECT_TRUE(controller.until("ended ")) << controller.story();
    auto open = host.event("session");
    ASSERT_TRUE(open) << host.story();
    EXPECT_EQ((*open)["state"], "open");
    auto ended = host.event("session");
    ASSERT_TRUE(ended) << host.story();
    EXPECT_EQ((*ended)["by"], "them");

    {
        const auto left = host.stop();
        expect_nothing_left(left, host.story());
    }
    texts = log_texts(dir());
    EXPECT_EQ(texts.back(), "stopped");
}

// Ports taken inside the namespace, each by a UDP socket of a thread there.
class TakenPorts {
public:
    TakenPorts(const NetNamespace& ns, std::vector<std::uint16_t> ports) {
        auto thread = lan::testing::NamespaceThread::enter(ns);
        if (!thread) {
            ADD_FAILURE() << thread.error();
            return;
        }
        for (auto port : ports) {
            const int fd = (*thread)->run([port] {
                const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(port);
                if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                    ::close(s);
                    return -1;
                }
                return s;
            });
            EXPECT_GE(fd, 0) << port;
            fds_.push_back(fd);
        }
    }
    ~TakenPorts() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

private:
    std::vector<int> fds_;
};

TEST_F(WholeHost, ListensOnTheFirstFreeOfFivePortsOrSaysWhichAreTaken) {
    struct Case {
        std::optional<std::uint16_t> first;
        std::vector<std::uint16_t> taken;
        std::string event;  // "ready" or "error"
        std::string text;   // of the status before "ready", or of the error
        std::uint16_t listening = 0;
    };
    const std::string in_use = "Address already in use";
    const Case cases[] = {
        {std::nullopt, {47810, 47811, 47812}, "ready", "Port 47810 is taken: listening on port 47813 instead.", 47813},
        {std::nullopt, {47810, 47811, 47812, 47813, 47814}, "error",
         "Ports 47810 to 47814 are taken (port 47814: " + in_use + "): close the other program using them."},
        {65535, {65535}, "error", "Ports 65535 to 65535 are taken (port 65535: " + in_use +
                                      "): close the other program using them."},
        {65533, {65533, 65534, 65535}, "error",
         "Ports 65533 to 65535 are taken (port 65535: " + in_use + "): close the other program using them."},
        {65533, {65533}, "ready", "Port 65533 is taken: listening on port 65534 instead.", 65534},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove_all(dir());
        TakenPorts taken(*ns, c.taken);
        json more = json::object();
        if (c.first) more["port"] = *c.first;
        HostPeer host(*ns, config(more), folder.path() / ("host" + std::to_string(++n) + ".err"));
        auto outcome = host.until(c.event == "ready" ? "event {\"addresses\"" : "event {\"event\":\"error\"");
        ASSERT_TRUE(outcome) << host.story();
        auto texts = log_texts(dir());
        EXPECT_EQ(count_starting(texts, "listen    port "), c.taken.size());
        for (auto port : c.taken)
            EXPECT_GE(index_of(texts, "listen    port " + std::to_string(port) + " taken: " + in_use), 0)
                << port;
        if (c.event == "ready") {
            const auto status = index_of(texts, "event     {\"event\":\"status\",\"text\":\"" + c.text + "\"}");
            const auto listening = index_of(texts, "listening 0.0.0.0:" + std::to_string(c.listening) + " ");
            EXPECT_GE(status, 0);
            EXPECT_GT(listening, status);
            {
        const auto left = host.stop();
        expect_nothing_left(left, host.story());
    }
        } else {
            EXPECT_EQ(json::parse(outcome->substr(6))["text"], c.text);
            EXPECT_EQ(index_of(texts, "listening "), -1);
            host.stop();
        }
    }
}

TEST_F(WholeHost, ConfigurationsThatCouldNotWorkAreRefusedBeforeAnythingIsMade) {
    const std::string member = "refused The host configuration: the member ";
    const std::string pin_text = member + "\"server_pin\" must be 64 hex digits or null.";
    const std::string bind_text = member + "\"bind\" must be an IPv4 or IPv6 address or null.";
    const std::pair<json, std::string> cases[] = {
        {{{"dir", ""}}, member + "\"dir\" is empty."},
        {{{"dir", dir().string() + std::string(1, '\0') + "x"}}, member + "\"dir\" holds the character U+0000."},
        {config({{"server", "127.0.0.1:1"}, {"server_pin", "ab"}}), pin_text},
        {config({{"server_pin", std::string(64, 'g')}}), pin_text},
        {config({{"bind", "[::1]"}}), bind_text},
        {config({{"bind", "127.0.0.1:80"}}), bind_text},
        {config({{"bind", " 127.0.0.1"}}), bind_text},
        {config({{"bind", "localhost"}}), bind_text},
    };
    int n = 0;
    for (const auto& [text, refusal] : cases) {
        HostPeer host(*ns, text, folder.path() / ("host" + std::to_string(++n) + ".err"));
        auto said = host.until("refused ");
        ASSERT_TRUE(said) << host.story();
        EXPECT_EQ(*said, refusal);
        EXPECT_EQ(host.exit_status(), 2);
        EXPECT_FALSE(std::filesystem::exists(dir())) << text.dump();
    }
    HostPeer host(*ns, config({{"bind", "::1"}, {"port", 0}}), errors());
    auto ready = host.event("ready");
    ASSERT_TRUE(ready) << host.story();
    EXPECT_TRUE((*ready)["addresses"][0].get<std::string>().starts_with("[::1]:")) << *ready;
    host.stop();
}

TEST_F(WholeHost, AControllerSeesTheScreenSendsInputAndASecondOneIsBusy) {
    media::testing::XServer x;
    media::testing::Painter painter(x.display());
    painter.clear(0x204060);
    painter.fill(200, 150, 300, 200, 0xffffff);

    HostPeer host(*ns, config({{"port", 0}, {"bind", "127.0.0.1"}, {"password", "  open sesame "}, {"name", " Desk "}}),
                  errors(), {"DISPLAY=" + x.display()});
    auto ready = host.event("ready");
    ASSERT_TRUE(ready) << host.story();
    // A password of spaces and letters is taken as it is.
    EXPECT_EQ((*ready)["password"], "  open sesame ");
    const auto address = (*ready)["addresses"][0].get<std::string>();

    ControllerPeer first(*ns, controller_dir(1), address, "  open sesame ");
    host.allow_next();
    auto opened = first.until("opened ");
    ASSERT_TRUE(opened) << first.story() << host.story();
    EXPECT_TRUE(opened->ends_with(" name= Desk ")) << *opened;
    auto open = host.event("session");
    ASSERT_TRUE(open) << host.story();
    EXPECT_EQ((*open)["state"], "open");
    EXPECT_EQ((*open)["name"], "test controller");
    auto frame = first.until("frame ");
    ASSERT_TRUE(frame) << first.story();
    EXPECT_TRUE(frame->ends_with(" size=1920x1080")) << *frame;

    first.send("move 321 234");
    ASSERT_TRUE(first.until("sent")) << first.story();
    const auto until = Clock::now() + 30s;
    while (pointer_of(x.display()) != std::pair{321, 234} && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pointer_of(x.display()), (std::pair{321, 234}));

    // The one-session slot: a second controller is turned away as busy.
    ControllerPeer second(*ns, controller_dir(2), address, "  open sesame ");
    auto refused = second.until("refused ");
    ASSERT_TRUE(refused) << second.story();
    EXPECT_EQ(*refused, "refused code=5");

    // The host ends the session: the controller is told, and both logs.
    host.send("end");
    EXPECT_TRUE(first.until("ended code=1 peer=1")) << first.story();
    auto ended = host.event("session");
    ASSERT_TRUE(ended) << host.story();
    EXPECT_EQ((*ended)["by"], "you");
    {
        const auto left = host.stop();
        expect_nothing_left(left, host.story());
    }

    const auto connections = lines_of(testing::read_text(dir() / "connections.log"));
    EXPECT_EQ(count_starting(connections, ""), 3u) << testing::read_text(dir() / "connections.log");
    auto has = [&](std::string_view part) {
        return std::any_of(connections.begin(), connections.end(),
                           [&](const auto& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("\tsession 1\topened\tpeer=127.0.0.1:"));
    EXPECT_TRUE(has("\t-\tnot-opened\tpeer=127.0.0.1:"));
    EXPECT_TRUE(has("code=busy"));
    EXPECT_TRUE(has("\tsession 1\tended\tby=us reason=by-person after="));
}

TEST_F(WholeHost, ALongNameIsCutToWhatControllersTakeAndTheyOpenSessions) {
    std::string e_acute_300;
    for (int i = 0; i < 300; ++i) e_acute_300 += "\u00e9";
    std::string e_acute_64;
    for (int i = 0; i < 64; ++i) e_acute_64 += "\u00e9";
    const std::pair<std::string, std::string> cases[] = {
        {std::string(64, 'n'), std::string(64, 'n')},
        {std::string(65, 'n'), std::string(64, 'n')},
        {e_acute_300, e_acute_64},
        {std::string(100000, 'n'), std::string(64, 'n')},
    };
    int n = 0;
    for (const auto& [name, announced] : cases) {
        ++n;
        const auto dir_n = folder.path() / ("host" + std::to_string(n));
        HostPeer host(*ns, {{"dir", dir_n.string()}, {"port", 0}, {"bind", "127.0.0.1"}, {"password", "pw"}, {"name", name}},
                      folder.path() / ("host" + std::to_string(n) + ".err"));
        auto ready = host.event("ready");
        ASSERT_TRUE(ready) << host.story();
        ControllerPeer controller(*ns, controller_dir(n), (*ready)["addresses"][0].get<std::string>(), "pw");
        host.allow_next();
        auto opened = controller.until("opened ");
        ASSERT_TRUE(opened) << controller.story() << host.story();
        EXPECT_TRUE(opened->ends_with(" name=" + announced)) << name.size();
        ASSERT_TRUE(host.event("session")) << host.story();
        host.send("end");
        EXPECT_TRUE(controller.until("ended ")) << controller.story();
        host.stop();
        const auto cut = count_starting(log_texts(dir_n), "name      cut to 64 characters: ");
        EXPECT_EQ(cut, name == announced ? 0u : 1u) << name.size();
    }
}

TEST_F(WholeHost, SettingsChangeThePasswordAndWhetherControllersAreAdmitted) {
    HostPeer host(*ns, config({{"port", 0}, {"bind", "127.0.0.1"}, {"password", "first"}, {"allow", false}}), errors());
    auto ready = host.event("ready");
    ASSERT_TRUE(ready) << host.story();
    const auto address = (*ready)["addresses"][0].get<std::string>();

    // "allow" false at start: the right password is refused, nobody is asked.
    {
        ControllerPeer refused(*ns, controller_dir(1), address, "first");
        EXPECT_EQ(refused.until("refused "), "refused code=3") << refused.story();
    }
    host.send(R"(set {"allow":true})");
    // Null gives a new random password, announced.
    host.send(R"(set {"password":null})");
    auto fresh = host.event("password");
    ASSERT_TRUE(fresh) << host.story();
    const auto random = (*fresh)["password"].get<std::string>();
    EXPECT_EQ(random.size(), random_code_length);
    // An empty object changes nothing and writes nothing; a refused one neither.
    const auto before = log_texts(dir()).size();
    host.send("set {}");
    host.send(R"(set {"new_password":null})");
    EXPECT_TRUE(host.until("refused ")) << host.story();
    // A text wins over "new_password".
    host.send(R"(set {"new_password":true,"password":"chosen"})");
    auto chosen = host.event("password");
    ASSERT_TRUE(chosen) << host.story();
    EXPECT_EQ((*chosen)["password"], "chosen");
    const auto texts = log_texts(dir());
    std::vector<std::string> added;
    // The agent's lines of the refused controller may come at any time.
    std::copy_if(texts.begin() + std::ptrdiff_t(before), texts.end(), std::back_inserter(added),
                 [](const auto& l) { return !l.starts_with("arrived   ") && !l.starts_with("ended     "); });
    EXPECT_EQ(added, std::vector<std::string>{R"(event     {"event":"password"})"});
    EXPECT_GE(index_of(texts, "settings  incoming control allowed"), 0);

    {
        ControllerPeer old(*ns, controller_dir(2), address, random);
        EXPECT_EQ(old.until("refused "), "refused code=6") << old.story();
    }
    {
        ControllerPeer admitted(*ns, controller_dir(3), address, "chosen");
        host.allow_next();
        EXPECT_TRUE(admitted.until("opened ")) << admitted.story();
        // "end" reaches only a session that the host serves already.
        auto open = host.event("session");
        ASSERT_TRUE(open) << host.story();
        EXPECT_EQ((*open)["state"], "open");
        host.send(R"(set {"allow":false})");
        host.send("end");
        EXPECT_TRUE(admitted.until("ended ")) << admitted.story();
        // The one-session slot is free once the host has ended its side.
        auto ended = host.event("session");
        ASSERT_TRUE(ended) << host.story();
        EXPECT_EQ((*ended)["by"], "you");
    }
    {
        ControllerPeer refused(*ns, controller_dir(4), address, "chosen");
        EXPECT_EQ(refused.until("refused "), "refused code=3") << refused.story();
    }
    {
        const auto left = host.stop();
        expect_nothing_left(left, host.story());
    }
    const auto connections = testing::read_text(dir() / "connections.log");
    EXPECT_NE(connections.find("code=refused"), std::string::npos) << connections;
    EXPECT_NE(connections.find("code=auth-failed"), std::string::npos) << connections;
}

// Small TCP buffers inside the namespace and a controller that stops
// reading: the host's last writes to it wait, and its close could take up
// to 12 s, while a stop waits only 3 s for its sessions.
class StalledTcpSession {
public:
    explicit StalledTcpSession(WholeHost& test) : painter_(x_.display()) {
        for (const char* key : {"net.ipv4.tcp_wmem", "net.ipv4.tcp_rmem"})
            EXPECT_TRUE(test.ns->sysctl(key, "4096 4096 4096"));
        busy_ = std::thread([this] {
            for (int k = 0; painting_.load(); ++k) {
                painter_.scatter(k, 1920, 1080);
                std::this_thread::sleep_for(10ms);
            }
        });
        host.emplace(*test.ns, test.config({{"port", 0}, {"bind", "127.0.0.1"}, {"password", "pw"}}), test.errors(),
                     std::vector<std::string>{"DISPLAY=" + x_.display()});
        auto ready = host->event("ready");
        if (!ready) return;
        controller.emplace(*test.ns, test.controller_dir(1), (*ready)["addresses"][0].get<std::string>(), "pw", "tcp");
        host->allow_next();
        if (!controller->until("opened transport=Tcp") || !controller->until("frame ")) return;
        controller->send("pause");
        // New pointer shapes of 64 KiB each, far more than both buffers hold:
        // the host's writes wait for a reader that never comes.
        media::testing::CursorSetter cursor(x_.display());
        for (std::uint32_t k = 1; k <= 3; ++k)
            cursor.set(128, 128, 1, 1, std::vector<std::uint32_t>(128 * 128, 0xff000000u | k * 0x404040u));
        std::this_thread::sleep_for(1s);
        stalled = true;
    }
    ~StalledTcpSession() {
        painting_.store(false);
        busy_.join();
    }

    // Stops the host: its session ended by the host before "finished", in
    // both logs, and nothing of it left in the process.
    void stop_and_expect_the_session_closed(const WholeHost& test) {
        host->send("stop");
        ASSERT_TRUE(host->until("finished")) << host->story();
        auto left = host->until("left ");
        ASSERT_TRUE(left);
        EXPECT_EQ(host->exit_status(), 0);
        const auto ended = index_of(host->seen, R"(event {"by":"you","event":"session","state":"ended")");
        EXPECT_GE(ended, 0) << host->story();
        EXPECT_LT(ended, index_of(host->seen, "finished")) << host->story();
        const auto texts = log_texts(test.dir());
        EXPECT_LT(index_of(texts, R"(event     {"by":"you")"), index_of(texts, "stopped"));
        EXPECT_GE(index_of(texts, R"(event     {"by":"you")"), 0) << testing::read_text(test.dir() / "host.log");
        EXPECT_NE(testing::read_text(test.dir() / "connections.log").find("\tended\tby=us reason=by-person"),
                  std::string::npos);
        expect_nothing_left(*left, host->story());
    }

    std::optional<HostPeer> host;
    std::optional<ControllerPeer> controller;
    bool stalled = false;

private:
    media::testing::XServer x_;
    media::testing::Painter painter_;
    std::atomic<bool> painting_{true};
    std::thread busy_;
};

TEST_F(WholeHost, AStopKeepsTheClosingLinesOfAStalledTcpSession) {
    StalledTcpSession session(*this);
    ASSERT_TRUE(session.stalled) << session.host->story();
    session.stop_and_expect_the_session_closed(*this);
}

// Ended by the host before the stop, the session is still closing (its
// close may take 12 s) when the stop comes: the stop cuts that close short
// and waits for it rather than leaving its socket and threads behind.
TEST_F(WholeHost, AStopWaitsForASessionStillClosing) {
    StalledTcpSession session(*this);
    ASSERT_TRUE(session.stalled) << session.host->story();
    session.host->send("end");
    // So that the close has begun, without the stop's limit, when the stop comes.
    std::this_thread::sleep_for(1s);
    session.stop_and_expect_the_session_closed(*this);
}

TEST_F(WholeHost, WithAServerReadyFollowsTheFirstRegistrationPassWhateverItsOutcome) {
    auto thread = lan::testing::NamespaceThread::enter(*ns);
    ASSERT_TRUE(thread) << thread.error();
    // Started from a thread inside the namespace, so the server runs there.
    auto server = (*thread)->run([] { return std::make_unique<reg::testing::TestServer>(); });
    {
        HostPeer host(*ns, config({{"port", 0}, {"bind", "127.0.0.1"}, {"server", "  " + server->address() + " "},
                                   {"server_pin", server->pin}}),
                      errors());
        auto ready = host.event("ready");
        ASSERT_TRUE(ready) << host.story();
        EXPECT_TRUE((*ready)["partner_id"].is_string()) << *ready;
        EXPECT_EQ((*ready)["server"], server->address());
        EXPECT_FALSE(std::any_of(host.seen.begin(), host.seen.end(),
                                 [](const auto& l) { return l.find("\"error\"") != std::string::npos; }))
            << host.story();
        // The registration loop is stopped with the host.
        const auto left = host.stop();
        expect_nothing_left(left, host.story());
        EXPECT_EQ(log_texts(dir()).back(), "stopped");
    }
    // Nobody at the address: the error, then "ready" without a partner id.
    const auto nowhere = "127.0.0.1:" + std::to_string(server->port);
    server.reset();
    std::filesystem::remove_all(dir());
    HostPeer host(*ns, config({{"port", 0}, {"bind", "127.0.0.1"}, {"server", nowhere}}), errors());
    auto error = host.event("error");
    ASSERT_TRUE(error) << host.story();
    const auto text = (*error)["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Not registered with " + nowhere + ": ")) << text;
    EXPECT_TRUE(text.ends_with(". Trying again; on the LAN this computer can be reached at its address.")) << text;
    EXPECT_EQ(text.find(".."), std::string::npos) << text;
    // The server's address once.
    EXPECT_EQ(text.find(nowhere), text.rfind(nowhere)) << text;
    auto ready = host.event("ready");
    ASSERT_TRUE(ready) << host.story();
    EXPECT_TRUE((*ready)["partner_id"].is_null());
    EXPECT_EQ((*ready)["server"], nowhere);
    host.stop();
}

// Connections that never log in, sent from a thread inside the namespace:
// TCP connections from 127.0.0.2 that close at once, and the first QUIC
// Initials of new connections from 127.0.0.3 that never go on.
class Flood {
public:
    Flood(const NetNamespace& ns, std::uint16_t port, std::size_t tcp, std::size_t quic) {
        auto thread = lan::testing::NamespaceThread::enter(ns);
        if (!thread) {
            ADD_FAILURE() << thread.error();
            done_ = true;
            return;
        }
        thread_ = std::move(*thread);
        runner_ = std::thread([this, port, tcp, quic] { thread_->run([&] { run(port, tcp, quic); }); });
    }
    ~Flood() { wait(); }
    void wait() {
        if (runner_.joinable()) runner_.join();
    }
    bool done() const { return done_; }
    std::size_t initials() const { return initials_; }

private:
    void run(std::uint16_t port, std::size_t tcp, std::size_t quic) {
        namespace ip = boost::asio::ip;
        using lan::testing::must;
        boost::asio::io_context io;
        const ip::tcp::endpoint host_tcp(ip::make_address("127.0.0.1"), port);
        const ip::udp::endpoint host_udp(ip::make_address("127.0.0.1"), port);
        // Each new client connection writes its first Initial to the sink;
        // the capture takes it, and a socket of the flood sends it on.
        ip::udp::socket sink(io, ip::udp::endpoint(ip::make_address("127.0.0.3"), 0));
        auto captured = std::make_shared<std::vector<std::uint8_t>>();
        auto socket = must(session::quic::PlainUdpSocket::bind(rt_.executor(),
                                                               ip::udp::endpoint(ip::make_address("127.0.0.3"), 0)));
        session::quic::EndpointConfig config{
            std::nullopt,
            must(crypto::client_tls_config(lan::testing::new_tls_identity(), crypto::new_device_cert_verifier())),
            session::quic_transport_config(),
            [captured](base::ByteView d) { captured->assign(d.begin(), d.end()); }};
        auto client = must(session::quic::Endpoint::create(socket, std::move(config)));
        std::vector<ip::udp::socket> senders;
        for (int i = 0; i < 32; ++i) senders.emplace_back(io, ip::udp::endpoint(ip::make_address("127.0.0.3"), 0));
        boost::system::error_code ec;
        for (std::size_t t = 0, q = 0; t < tcp || q < quic;) {
            if (t < tcp) {
                ip::tcp::socket s(io);
                s.open(ip::tcp::v4(), ec);
                s.bind(ip::tcp::endpoint(ip::make_address("127.0.0.2"), 0), ec);
                s.connect(host_tcp, ec);
                EXPECT_FALSE(ec) << ec.message();
                s.shutdown(ip::tcp::socket::shutdown_both, ec);
                s.close(ec);
                ++t;
            }
            if (q < quic) {
                captured->clear();
                // connect() writes the first Initial before it returns; what
                // the connection sends as it goes is not taken.
                std::vector<std::uint8_t> initial;
                {
                    auto connecting = client.connect(sink.local_endpoint());
                    EXPECT_TRUE(connecting.has_value());
                    initial = *captured;
                }
                if (!initial.empty()) {
                    senders[q % senders.size()].send_to(boost::asio::buffer(initial), host_udp, 0, ec);
                    if (!ec) ++initials_;
                }
                ++q;
            }
        }
        lan::testing::close_endpoint(client);
        done_ = true;
    }

    runtime::Runtime rt_;
    std::unique_ptr<lan::testing::NamespaceThread> thread_;
    std::thread runner_;
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> initials_{0};
};

// How many connections of the source the lines that begin with `prefix`
// stand for: one for a line of its own, the count of a line of repeats.
std::uint64_t connections_told(const std::vector<std::string>& lines, std::string_view prefix,
                               std::string_view more_mark) {
    std::uint64_t n = 0;
    for (const auto& line : lines) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        const auto more = line.find(more_mark, at);
        n += more == std::string::npos ? 1 : std::stoull(line.substr(more + more_mark.size()));
    }
    return n;
}

std::uint64_t host_log_told(const std::filesystem::path& dir, const std::string& source) {
    // "ended     127.0.0.2:5000 over Tcp: protocol" or
    // "ended     127.0.0.2 over Tcp: protocol, 12 more in the second"
    std::vector<std::string> lines;
    for (const auto& text : log_texts(dir)) {
        if (!text.starts_with("ended     " + source) && !text.starts_with("refused   " + source)) continue;
        const auto comma = text.rfind(", ");
        lines.push_back(comma != std::string::npos && text.ends_with(" more in the second") ? "x " + text.substr(comma + 2)
                                                                                             : text);
    }
    std::uint64_t n = 0;
    for (const auto& line : lines) n += line.starts_with("x ") ? std::stoull(line.substr(2)) : 1;
    return n;
}

TEST_F(WholeHost, AFloodOfConnectionsThatNeverLogInLeavesSmallLogsAndLetsLoginsThrough) {
    constexpr std::size_t flood_size = 10000;
    media::testing::XServer x;
    HostPeer host(*ns, config({{"port", 0}, {"bind", "127.0.0.1"}, {"password", "pw"}}), errors(),
                  {"DISPLAY=" + x.display()});
    auto ready = host.event("ready");
    ASSERT_TRUE(ready) << host.story();
    const auto address = (*ready)["addresses"][0].get<std::string>();
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

    std::size_t logins = 0, opened = 0;
    {
        Flood flood(*ns, port, flood_size, flood_size);
        // Real controllers, each new to the host, log in while it lasts.
        while (!flood.done() || logins == 0) {
            ++logins;
            ControllerPeer controller(*ns, controller_dir(int(logins)), address, "pw");
            host.allow_next();
            if (controller.until("opened ")) {
                ++opened;
                controller.send("end");
                EXPECT_TRUE(controller.until("ended ")) << controller.story();
                // The next controller comes once the host has let this
                // session go (before that, it is turned away as busy).
                std::optional<json> session;
                while ((session = host.event("session")) && (*session)["state"] != "ended") {
                }
                EXPECT_TRUE(session) << host.story();
            } else {
                ADD_FAILURE() << controller.story();
            }
        }
        flood.wait();
        EXPECT_EQ(flood.initials(), flood_size);
    }
    EXPECT_EQ(opened, logins);
    std::printf("logins during the flood: %zu of %zu opened\n", opened, logins);

    // Every TCP connection of the flood ends in one refusal, on its own line
    // or counted in a line of repeats; wait until all are written.
    const auto until = Clock::now() + 120s;
    while (host_log_told(dir(), "127.0.0.2") < flood_size && Clock::now() < until) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host_log_told(dir(), "127.0.0.2"), flood_size);
    host.stop();

    const auto connections = lines_of(testing::read_text(dir() / "connections.log"));
    EXPECT_EQ(connections_told(connections, "\t-\tnot-opened\tpeer=127.0.0.2", " more="), flood_size);
    std::uint64_t total = 0;
    for (const char* name : {"host.log", "connections.log", "host.log.1", "connections.log.1"}) {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(dir() / name, ignored);
        if (!ignored) total += size;
        std::printf("%s: %llu bytes\n", name, ignored ? 0ull : static_cast<unsigned long long>(size));
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "host.log.1"));
    EXPECT_LT(total, 2u * 1024 * 1024);
    const auto texts = log_texts(dir());
    EXPECT_GT(count_starting(texts, "ended     127.0.0.2 over Tcp: protocol, "), 0u);
    std::printf("QUIC refusals from 127.0.0.3 in host.log: %llu, arrivals: %zu lines\n",
                static_cast<unsigned long long>(host_log_told(dir(), "127.0.0.3")),
                count_starting(texts, "arrived   127.0.0.3"));
}

TEST(HostMain, ComputerName) {
    struct Case {
        const char* computer;
        const char* host;
        std::string system;
        std::string name;
    };
    const Case cases[] = {
        {"DESK", "desk.lan", "vm", "DESK"},
        {nullptr, "desk.lan", "vm", "desk.lan"},
        {nullptr, nullptr, "vm", "vm"},
        {"", "", "vm", "vm"},
        {"\xff\xfe", "h\xc3\xa9", "vm", "h\xc3\xa9"},
        {nullptr, "\xc3", "", "This computer"},
        {nullptr, nullptr, "", "This computer"},
    };
    for (const auto& c : cases) EXPECT_EQ(computer_name(c.computer, c.host, c.system), c.name) << c.name;
}

TEST(HostMain, RandomCodeTakesBytesBelow248Only) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string code;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5}, "abcdef"},
        {{30, 31, 61, 62, 247, 246}, "9a9a98"},
        {{248, 255, 0, 250, 1, 2, 3, 4, 252, 5}, "abcdef"},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        auto code = random_code([&] { return c.bytes.at(next++); });
        EXPECT_EQ(secret_text(code), c.code);
    }
    const auto drawn = secret_text(random_code());
    EXPECT_EQ(drawn.size(), 6u);
    EXPECT_EQ(drawn.find_first_not_of(random_code_alphabet), std::string::npos) << drawn;
}

TEST(HostMain, FeaturesOfferInputOnlyWhenAllowed) {
    EXPECT_EQ(host_features(true), (std::vector<std::string>{"video-h264/1", "input/1", "display-next/1",
                                                             "cursor-shape/1", "cursor-position/1"}));
    EXPECT_EQ(host_features(false),
              (std::vector<std::string>{"video-h264/1", "display-next/1", "cursor-shape/1", "cursor-position/1"}));
}

TEST(HostMain, APasswordStateHoldsTheRandomRecordOnly) {
    auto& rt = runtime::shared_runtime();
    auto identity = crypto::generate_identity();
    ASSERT_TRUE(identity);
    auto records =
        rt.block_on(set_host_password(identity->public_key(), base::SecretBytes(base::as_bytes("pw")), rt));
    ASSERT_TRUE(records) << records.error();
    EXPECT_TRUE((*records)->random.has_value());
    EXPECT_FALSE((*records)->preset.has_value());
    EXPECT_EQ((*records)->server_identifier, identity->public_key());
}

}  // namespace
}  // namespace bv::client
