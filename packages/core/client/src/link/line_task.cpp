#include <bv/client/link/line_task.hpp>

#include <bv/client/link/link.hpp>
#include <bv/lan/candidate_lines.hpp>
#include <bv/lan/hole_punch.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/register/line.hpp>
#include <bv/runtime/first_of.hpp>
#include <bv/session/peer_text.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

namespace bv::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view line_word = "line      ";
constexpr std::string_view pong_word = "pong      ";
constexpr std::uint64_t weak_rtt_ms = 600;

constexpr auto first_reconnect_delay = 2s;
constexpr auto last_reconnect_delay = 60s;
constexpr auto unwelcomed_ping_period = 30s;
constexpr std::uint64_t shortest_ping_s = 10;
constexpr std::uint64_t longest_ping_s = 120;

std::optional<std::string> status_sentence(LinkState from, LinkState to, const std::string& server) {
    switch (to) {
        case LinkState::Up:
            if (from == LinkState::None) return "Connected to " + server + ": others can reach this computer by its ID.";
            if (from == LinkState::Down) return "Connected to " + server + " again.";
            return std::nullopt;
        case LinkState::Down:
            return "Lost the connection to " + server + "; reconnecting\u2026";
        case LinkState::Weak:
            return "The connection to " + server + " is weak.";
        case LinkState::None:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::string_view link_state_name(LinkState state) {
    switch (state) {
        case LinkState::Up: return "up";
        case LinkState::Down: return "down";
        case LinkState::Weak: return "weak";
        case LinkState::None: break;
    }
    return "none";
}

std::string link_report_text(const LinkReport& report) {
    if (const auto* open = std::get_if<LineOpen>(&report))
        return std::string(line_word) + "open: offers for " + reg::format_partner_id(open->partner_id) + " come here";
    if (const auto* down = std::get_if<LineDown>(&report)) return std::string(line_word) + down->cause;
    if (const auto* pong = std::get_if<PongIn>(&report))
        return std::string(pong_word) + std::to_string(pong->rtt_ms) + " ms";
    if (std::holds_alternative<PongLate>(report)) return std::string(pong_word) + "late: no answer to the last ping";
    return std::get<LinkNote>(report).text;
}

void track_link_state(const LinkLog& log, const LinkReport& report) {
    const LinkState current = log.state->load(std::memory_order_relaxed);
    std::optional<LinkState> next;
    std::optional<std::uint64_t> rtt;
    bool write = true;
    if (std::holds_alternative<LineOpen>(report)) {
        next = LinkState::Up;
    } else if (std::holds_alternative<LineDown>(report)) {
        next = LinkState::Down;
    } else if (std::holds_alternative<PongLate>(report)) {
        // While down, pongs count for nothing until the next welcome.
        if (current == LinkState::Down) return;
        next = LinkState::Weak;
    } else if (const auto* pong = std::get_if<PongIn>(&report)) {
        if (current == LinkState::Down) return;
        rtt = pong->rtt_ms;
        next = *rtt > weak_rtt_ms ? LinkState::Weak : LinkState::Up;
        // A healthy line's pongs leave no line in the log.
        write = *rtt > weak_rtt_ms;
    }
    if (write) host_log(*log.host, link_report_text(report));
    if (!next || *next == current) return;
    log.state->store(*next, std::memory_order_relaxed);
    emit_host_event(*log.host, event::Link{std::string(link_state_name(*next)), rtt});
    if (auto sentence = status_sentence(current, *next, log.server_address))
        emit_host_event(*log.host, event::Status{std::move(*sentence)});
}

LinkWait steady_link_wait() {
    return [](Clock::duration length) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, length);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

// (GCC 12 at -O1 pairs the coroutine frames' aligned allocation with their
// class operator delete here and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::string address_list(const std::vector<lan::SocketAddress>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) out += ", ";
        out += lan::socket_address_text(addresses[i]);
    }
    return out + "]";
}

std::string line_list(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + lines[i] + "\"";
    }
    return out + "]";
}

// The first 16 bytes of the key, or all of it when it is not longer or
// when byte 16 falls inside a character.
std::string_view key_start(std::string_view key) {
    if (key.size() <= 16 || (static_cast<unsigned char>(key[16]) & 0xC0) == 0x80) return key;
    return key.substr(0, 16);
}

// What one answered offer asks of the probe tasks.
struct ProbePlan {
    std::vector<lan::SocketAddress> controller_addresses;  // punched
    std::optional<ProbeTarget> controller_public;          // IPv4 "srflx", as the server saw it
    std::optional<ProbeGate::Turn> turn;                   // birthday probing, within the gate's sets
    std::vector<asio::ip::udp::socket> probe_sockets;      // racing here (the hard side)
    bool probe_there = false;                              // spraying there (the controller is hard)
};

// Every probe task of one offer starts here: punching toward all of the
// controller's addresses, and birthday probing in the one direction the
// plan names.
void start_probe_tasks(const LinkInputs& in, const LinkLog& log, ProbePlan plan) {
    const auto& executor = in.host->executor;
    punch_task(executor, in.agent_socket, std::move(plan.controller_addresses));
    if (!plan.turn || !plan.controller_public) return;
    if (!plan.probe_sockets.empty() && in.listening) {
        ProbeLog to_log = [log](const std::string& text) { track_link_state(log, LinkNote{text}); };
        race_here_task(executor, std::move(*plan.turn), std::move(plan.probe_sockets), *plan.controller_public,
                       *in.listening, std::move(to_log), in.timeline);
    } else if (plan.probe_there) {
        probe_there_task(executor, std::move(*plan.turn), *plan.controller_public, in.agent_socket, in.timeline);
    }
}

// Answers one offer; false when the answer could not be sent (the line
// then ends).
asio::awaitable<bool> answer_offer(reg::Line& line, const reg::Offer& offer, const LinkInputs& in, const LinkLog& log,
                                   ProbeGate& gate) {
    lan::mark(in.timeline, "offer");
    ProbePlan plan;
    const auto candidates = lan::parse_candidates(offer.candidates);
    for (const auto& c : candidates) plan.controller_addresses.push_back(c.address);
    // The controller's texts reach the log only cleaned: a line break
    // in them could otherwise forge a log line of its own.
    track_link_state(log, LinkNote{"offer     from " + session::sanitize_peer_text(offer.controller_ip) + " (key " +
                                   session::sanitize_peer_text(key_start(offer.controller_identity_key)) +
                                   "\u2026), its candidates " + address_list(plan.controller_addresses)});
    const bool controller_hard = lan::has_nat_hard(offer.candidates);
    plan.controller_public = probe_target(candidates, offer.controller_ip);

    auto stun = co_await lan::stun_discover(in.agent_socket, in.stun_servers);
    std::optional<lan::StunDiscovery> discovery;
    if (stun) discovery = *stun;
    const bool here_hard = discovery && discovery->hard_nat;
    lan::mark(in.timeline, "stun done");
    const auto lines = own_candidate_lines(in.agent_socket->local_port(), discovery);

    // An offer that comes while another's probing still runs gets its own;
    // the gate stops the oldest set when too many run.
    if (here_hard && !controller_hard && plan.controller_public && in.listening) {
        plan.turn = gate.enter();
        auto sockets = lan::open_probe_sockets(in.host->executor);
        if (sockets)
            plan.probe_sockets = std::move(*sockets);
        else
            track_link_state(log, LinkNote{"birthday  no sockets: " + sockets.error().message()});
        lan::mark(in.timeline, [&] { return "probe sockets " + std::to_string(plan.probe_sockets.size()); });
    }
    plan.probe_there = controller_hard && !here_hard && plan.controller_public;
    if (plan.probe_there) plan.turn = gate.enter();

    if (auto failed = co_await reg::send_answer(line, offer.id, lines)) {
        track_link_state(log, LineDown{"answer not sent: " + failed->display()});
        co_return false;  // the probe sockets close with the plan
    }
    lan::mark(in.timeline, "answer sent");
    track_link_state(log, LinkNote{"answer    " + line_list(lines) + "; punching"});
    if (!plan.probe_sockets.empty())
        track_link_state(log, LinkNote{"birthday  hard NAT here: " + std::to_string(plan.probe_sockets.size()) +
                                       " sockets toward " +
                                       lan::socket_address_text(plan.controller_public->address())});
    else if (plan.probe_there)
        track_link_state(log, LinkNote{"birthday  hard NAT there: probing " +
                                       plan.controller_public->address().address().to_string()});
    start_probe_tasks(in, log, std::move(plan));
    co_return true;
}

// A LineEvent is a variant itself; first_of would flatten it.
struct ReadEvent {
    reg::LineEvent event;
};
asio::awaitable<ReadEvent> read_event(reg::Line& line) {
    auto event = co_await reg::read_line_event(line);
    co_return ReadEvent{std::move(event)};
}

asio::awaitable<void> tick_at(Clock::time_point when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
}

// Pings, reads and answers on one open line until it ends; the ending
// cause has been logged by then.
asio::awaitable<void> serve_line(reg::Line& line, const LinkInputs& in, const LinkLog& log, ProbeGate& gate) {
    Clock::duration period = unwelcomed_ping_period;
    Clock::time_point next_tick = Clock::now() + period;  // the first tick, taken at the open, pings nothing
    std::optional<Clock::time_point> outstanding;
    auto ping = [&]() -> asio::awaitable<bool> {
        if (auto failed = co_await reg::send_ping(line)) {
            track_link_state(log, LineDown{"ping failed: " + failed->display()});
            co_return false;
        }
        outstanding = Clock::now();
        co_return true;
    };
    for (;;) {
        auto got = co_await runtime::first_of(tick_at(next_tick), read_event(line));
        if (got.index() == 0) {
            next_tick = std::max(next_tick + period, Clock::now());
            if (outstanding) track_link_state(log, PongLate{});
            if (!co_await ping()) co_return;
            continue;
        }
        auto& event = std::get<1>(got).event;
        if (std::holds_alternative<reg::LineClosed>(event)) {
            track_link_state(log, LineDown{"closed by the link service"});
            co_return;
        }
        if (auto* error = std::get_if<reg::RegisterError>(&event)) {
            track_link_state(log, LineDown{error->display()});
            co_return;
        }
        auto& message = std::get<reg::LineMessage>(event);
        if (auto* welcome = std::get_if<reg::Welcome>(&message)) {
            track_link_state(log, LineOpen{welcome->partner_id});
            period = std::chrono::seconds(std::clamp(welcome->ping_s, shortest_ping_s, longest_ping_s));
            next_tick = Clock::now() + period;
            if (!co_await ping()) co_return;
        } else if (std::holds_alternative<reg::Pong>(message)) {
            if (!outstanding) continue;
            const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *outstanding);
            track_link_state(log, PongIn{std::uint64_t(rtt.count())});
            outstanding.reset();
        } else if (auto* offer = std::get_if<reg::Offer>(&message)) {
            if (!co_await answer_offer(line, *offer, in, log, gate)) co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> run_link(LinkInputs in) {
    const LinkLog log{in.server_address, in.host, in.state};
    ProbeGate gate;
    std::uint64_t last_time = 0;
    Clock::duration delay = first_reconnect_delay;
    auto wait_and_grow = [&]() -> asio::awaitable<void> {
        co_await in.wait(delay);
        delay = std::min<Clock::duration>(delay * 2, last_reconnect_delay);
    };
    for (;;) {
        auto line = co_await reg::open_line(in.connection, in.identity, last_time);
        if (!line) {
            track_link_state(log, LineDown{"not open: " + line.error().display() + "; again in " +
                                           std::to_string(
                                               std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                                           " s"});
            co_await wait_and_grow();
            continue;
        }
        delay = first_reconnect_delay;
        co_await serve_line(*line, in, log, gate);
        co_await reg::close_line(*line);
        line = std::unexpected(reg::RegisterError::unexpected());  // drops the line
        co_await wait_and_grow();
    }
}

#pragma GCC diagnostic pop

LinkHandle start_link(LinkInputs inputs) {
    LinkHandle handle(inputs.host->executor);
    handle.group().spawn(run_link(std::move(inputs)));
    return handle;
}

}  // namespace bv::client
