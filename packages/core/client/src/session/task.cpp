#include <bv/client/session/task.hpp>

#include <bv/client/session/video.hpp>
#include <bv/lan/direct_flow.hpp>
#include <bv/runtime/first_of.hpp>
#include <bv/runtime/oneshot.hpp>
// (GCC 12 pairs the time limit's coroutine frame with the wrong operator
// delete for some outcome types and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <bv/runtime/timeout.hpp>
#pragma GCC diagnostic pop
#include <bv/session/stream_router.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace bv::client {

namespace session_text {
std::string control_failed(std::uint32_t code) { return "Control did not start (code " + std::to_string(code) + ")."; }
std::string no_video(std::uint32_t code) { return "No video from the other computer (code " + std::to_string(code) + ")."; }
std::string lost(std::uint32_t code) { return "The connection was lost (code " + std::to_string(code) + ")."; }
}  // namespace session_text

namespace {

namespace asio = boost::asio;
using asio::awaitable;
namespace ev = session_event;

bool offers(std::span<const std::string> capabilities, std::string_view word) {
    return std::ranges::find(capabilities, word) != capabilities.end();
}

// first_of flattens a result that is a variant itself.
struct Connected {
    ConnectOutcome outcome;
};
awaitable<Connected> connect(const SessionRequest& request, SessionEventSink events, ConnectOptions options) {
    auto connecting = connect_session(request, std::move(events), std::move(options));
    auto outcome = co_await std::move(connecting);
    co_return Connected{std::move(outcome)};
}
struct Step {
    session::PumpStep step;
};
awaitable<Step> next_step(session::DirectSession& session) {
    auto step = co_await session::pump_step(session);
    co_return Step{std::move(step)};
}

// Nothing is sent: the sender goes when the forwarder has finished.
using Finished = runtime::OneShot<std::monostate>;
awaitable<void> forward_then_finish(awaitable<void> forwarding, Finished::Sender done) {
    co_await std::move(forwarding);
    (void)done;
}

// How long an end from this side waits for the input's release to be sent
// (a stream held back by the other side's flow control may never take it).
constexpr std::chrono::milliseconds input_finish_limit{1000};

// The end signal, fired or dropped unfired.
awaitable<void> end_signal(EndSignal::Receiver& end) { (void)co_await end.receive(); }

class SessionTask {
public:
    explicit SessionTask(SessionTaskArgs args) : a_(std::move(args)) {}

    awaitable<void> run() {
        auto connecting = connect(a_.request, a_.events, a_.options);
        auto connected = co_await runtime::first_of(std::move(connecting), end_signal(a_.end));
        if (connected.index() == 1) {
            say(ev::Failed{0, std::string(session_text::stopped)});
            co_return;
        }
        auto outcome = std::move(std::get<0>(connected).outcome);
        if (auto* failed = std::get_if<connect_outcome::Failed>(&outcome)) {
            say(ev::Failed{0, std::move(failed->text)});
            co_return;
        }
        auto* opened = std::get_if<connect_outcome::Opened>(&outcome);
        if (!opened) co_return;
        auto& session = opened->session;
        const auto plan = plan_setup(a_.request, opened->capabilities);
        if (co_await set_up(session, plan)) co_await watch(session);
        else co_await end_from_here(session);
        close_input();
    }

private:
    void say(SessionEvent event) { a_.events(std::move(event)); }
    void close_input() {
        if (a_.input) a_.input->discard();
        a_.input.reset();
    }

    // Control and video as planned; false when the end signal came first.
    awaitable<bool> set_up(session::DirectSession& session, const SessionSetup& plan) {
        if (plan.status) say(ev::Status{*plan.status});
        if (plan.control == SessionSetup::Control::ViewOnly) {
            say(ev::Control{false, std::string(session_text::view_only)});
            close_input();
        } else if (plan.control == SessionSetup::Control::Open) {
            auto opened = co_await runtime::first_of(lan::open_input_stream(session), end_signal(a_.end));
            if (opened.index() == 1) co_return false;
            auto& input = std::get<0>(opened);
            if (!input) {
                say(ev::Control{false, session_text::control_failed(input.error())});
                close_input();
            } else {
                say(ev::Control{true, {}});
                // The queue stays known here, so that an end from this side
                // can close it and wait for the forwarder's release first.
                forwarded_ = a_.input;
                auto [done, finished] = Finished::make(a_.rt->executor());
                forwarder_finished_.emplace(std::move(finished));
                auto forwarding = forward_then_finish(forward_input(std::move(a_.input), std::move(*input)),
                                                      std::move(done));
                a_.rt->spawn(std::move(forwarding));
            }
        }
        if (!plan.video) co_return true;
        auto taken = co_await runtime::first_of(lan::take_video_stream(session), end_signal(a_.end));
        if (taken.index() == 1) co_return false;
        auto& video = std::get<0>(taken);
        if (!video) say(ev::Status{session_text::no_video(video.error())});
        else start_video_decoder(std::move(*video), a_.screen, a_.events, *a_.rt);
        co_return true;
    }

    awaitable<void> watch(session::DirectSession& session) {
        for (;;) {
            auto got = co_await runtime::first_of(next_step(session), end_signal(a_.end));
            if (got.index() == 1) {
                co_await end_from_here(session);
                co_return;
            }
            if (auto* end = std::get_if<session::SessionEnded>(&std::get<0>(got).step)) {
                say(ended_event(*end));
                co_return;
            }
        }
    }

    awaitable<void> end_from_here(session::DirectSession& session) {
        // The input ends first: its release of held keys and buttons goes
        // out before the End that closes the session (a close would drop it
        // from a stream that has not sent it yet).
        if (forwarded_) forwarded_->close();
        if (forwarder_finished_) {
            auto finishing = forwarder_finished_->receive();
            (void)co_await runtime::with_timeout(input_finish_limit, std::move(finishing));
            forwarder_finished_.reset();
        }
        (void)co_await lan::send_end(session, end_reason_you);
        co_await lan::close_direct_session(session);
        say(ev::Ended{ev::EndedBy::You, end_reason_you, std::string(session_text::you_ended)});
    }

    SessionTaskArgs a_;
    std::shared_ptr<InputQueue> forwarded_;
    std::optional<Finished::Receiver> forwarder_finished_;
};

}  // namespace

SessionSetup plan_setup(const SessionRequest& request, std::span<const std::string> capabilities) {
    SessionSetup plan;
    if (!request.video.value_or(true)) return plan;
    if (!offers(capabilities, video_capability)) {
        plan.status = std::string(session_text::no_screen);
        return plan;
    }
    plan.video = true;
    if (request.control.value_or(true))
        plan.control = offers(capabilities, input_capability) ? SessionSetup::Control::Open
                                                              : SessionSetup::Control::ViewOnly;
    return plan;
}

session_event::Ended ended_event(const session::SessionEnded& end) {
    if (end.peer_end) return {ev::EndedBy::Them, end.code, std::string(session_text::they_ended)};
    return {ev::EndedBy::Lost, end.code, session_text::lost(end.code)};
}

SessionEventSink event_sink(const std::shared_ptr<SessionEventQueue>& queue) {
    return [weak = std::weak_ptr(queue)](SessionEvent event) {
        if (auto queue = weak.lock()) queue->push(std::move(event));
    };
}

awaitable<void> run_controller_session(SessionTaskArgs args) {
    SessionTask task(std::move(args));
    co_await task.run();
}

void watch_session(runtime::Runtime& rt, awaitable<void> task, SessionEventSink events) {
    asio::co_spawn(rt.make_strand(), std::move(task), [events = std::move(events)](std::exception_ptr failure) {
        if (failure) events(ev::Failed{0, std::string(session_text::internal_error)});
    });
}

SessionEntry start_session(SessionRequest request, runtime::Runtime& rt, ConnectOptions options) {
    auto events = std::make_shared<SessionEventQueue>();
    auto [end_sender, end_receiver] = EndSignal::make(rt.executor());
    auto screen = media::Screen::create();
    auto input = make_input_queue(rt.executor());
    SessionTaskArgs args{std::move(request), event_sink(events), std::move(end_receiver), screen, input,
                         std::move(options), &rt};
    watch_session(rt, run_controller_session(std::move(args)), event_sink(events));
    return SessionEntry(std::move(end_sender), std::move(events), std::move(screen), std::move(input));
}

}  // namespace bv::client
