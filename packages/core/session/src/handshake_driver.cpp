/*
 * Runs a role's handshake steps on the blocking pool and awaits their results, so a slow step does
 * not hold up the coroutine's executor. Actions are taken from the queue one at a time, with timed
 * sends held until they are due.
 */
#include <bv/session/handshake_driver.hpp>

#include <bv/runtime/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bv::session {

namespace asio = boost::asio;

awaitable<ActionList> run_role_message(const HandshakeRole& role, std::optional<EnvelopeBody> body, Instant now) {
    // The function is copied into the step, so the work on the pool does not depend on the role
    // object.
    auto step = [fn = role.message_step, body = std::move(body), now] { return fn(body, now); };
    co_return co_await runtime::run_blocking(std::move(step));
}

awaitable<ActionList> run_role_timeout(const HandshakeRole& role, Instant now) {
    auto step = [fn = role.timeout_step, now] { return fn(now); };
    co_return co_await runtime::run_blocking(std::move(step));
}

awaitable<ActionList> run_role_prompt_answer(const HandshakeRole& role, bool yes) {
    auto step = [fn = role.prompt_answer, yes] { return fn(yes); };
    co_return co_await runtime::run_blocking(std::move(step));
}

crypto::StartElsewhere blocking_pool_starter() {
    return [](std::function<void()> work) {
        asio::post(runtime::shared_runtime().blocking_pool(), std::move(work));
    };
}

// The queue must not be empty. The action leaves it before the wait, so entries added meanwhile
// cannot disturb it.
awaitable<HandshakeAction> take_due_action(std::deque<HandshakeAction>& pending) {
    auto action = std::move(pending.front());
    pending.pop_front();
    if (auto* send_at = std::get_if<action::SendAt>(&action)) {
        asio::steady_timer timer(co_await asio::this_coro::executor, send_at->at);
        // The wait's error is ignored, so a cancelled timer yields the Send early instead of
        // losing it. The caller never sees a SendAt.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        action = action::Send{std::move(send_at->body)};
    }
    co_return action;
}

}  // namespace bv::session
