#pragma once
// The host's line to the link service: opened with a signed upgrade, kept
// alive with pings, reopened with a growing delay when it fails; every
// offer that the service relays is answered with this computer's candidate
// lines (learnt with STUN over the agent's socket), and punching and
// birthday probing are started toward the controller. What the task reports
// is logged and becomes the link state that the application shows.

#include <bv/client/host/host_shared.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/lan/agent.hpp>
#include <bv/lan/nat_socket.hpp>
#include <bv/lan/timeline.hpp>
#include <bv/register/server.hpp>
#include <bv/runtime/task_group.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::client {

// The state of the host's line. Only the line task's own reports change it;
// the probe tasks' notes pass through without touching it.
enum class LinkState : std::uint8_t { None = 0, Up = 1, Down = 2, Weak = 3 };
// "up", "down", "weak" (and "none").
std::string_view link_state_name(LinkState state);

// Shared by the line task and its probe tasks; no lock needed.
using LinkStateCell = std::atomic<LinkState>;

// Where every text of the line task and its probe tasks goes.
struct LinkLog {
    std::string server_address;  // for the status sentences
    std::shared_ptr<HostShared> host;
    std::shared_ptr<LinkStateCell> state;
};

// What the line task and its probe tasks report. Each report is one line of
// "host.log" (link_report_text) and may move the link state.
struct LineOpen {  // welcomed: up
    std::uint32_t partner_id = 0;
};
struct LineDown {  // ended or not opened: down; the cause as logged
    std::string cause;
};
struct PongIn {  // up, or weak above 600 ms; nothing while down
    std::uint64_t rtt_ms = 0;
};
struct PongLate {};  // the last ping unanswered at the next tick: weak; nothing while down
struct LinkNote {    // offers, answers and probing: no change
    std::string text;
};
using LinkReport = std::variant<LineOpen, LineDown, PongIn, PongLate, LinkNote>;

// The report's line as "host.log" holds it.
std::string link_report_text(const LinkReport& report);

// Writes the report's line to "host.log" (pongs of a healthy line excepted)
// and moves the link state, emitting "link" and "status" at each change.
void track_link_state(const LinkLog& log, const LinkReport& report);

// The reconnect waits, replaceable so that tests need not sleep through
// the back-off.
using LinkWait = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;
LinkWait steady_link_wait();

// What the line task is given; it owns all of it.
struct LinkInputs {
    reg::ServerConnection connection;  // the link service (host, trust)
    std::string server_address;        // as the status sentences name it
    std::shared_ptr<HostShared> host;
    std::shared_ptr<LinkStateCell> state = std::make_shared<LinkStateCell>(LinkState::None);
    crypto::DeviceIdentity identity;  // the task's own copy
    lan::NatSocketPtr agent_socket;
    std::optional<lan::AgentHandle> listening;  // absent: no QUIC endpoint to hand a probe socket to
    // Internal: the built-in public servers unless a test points elsewhere.
    std::vector<std::string> stun_servers = lan::default_stun_servers();
    LinkWait wait = steady_link_wait();
    // For a benchmark: "offer", "stun done", "probe sockets <n>", "answer
    // sent" and the probe tasks' marks.
    lan::Timeline timeline;
};

// The task's body: runs until it is cancelled, never ends by itself.
boost::asio::awaitable<void> run_link(LinkInputs inputs);

// The running line task; dropping the handle cancels it wherever it waits.
// Probe tasks it started run on to their own end.
class LinkHandle {
public:
    explicit LinkHandle(runtime::Executor executor) : group_(std::make_unique<runtime::TaskGroup>(std::move(executor))) {}
    runtime::TaskGroup& group() { return *group_; }

private:
    std::unique_ptr<runtime::TaskGroup> group_;
};

// Spawns run_link on the host's executor.
LinkHandle start_link(LinkInputs inputs);

}  // namespace bv::client
