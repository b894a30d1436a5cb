#include <bv/client/host/prompts.hpp>

#include <bv/client/host/trust_store.hpp>
#include <bv/runtime/first_of.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace bv::client {

namespace {

using BoolShot = runtime::OneShot<bool>;

boost::asio::awaitable<void> prompt_timeout(BoolShot::Receiver answer, BoolShot::Sender result,
                                            std::shared_ptr<HostShared> shared, std::uint32_t id) {
    auto timer = shared->prompt_timer(prompt_answer_limit);
    auto answered = answer.receive();
    auto outcome = co_await runtime::first_of(std::move(answered), std::move(timer), result.receiver_gone());
    if (outcome.index() == 1)
        emit_host_event(*shared, event::Status{"No answer within " + std::to_string(prompt_answer_limit.count()) +
                                               " s: declined."});
    {
        std::lock_guard lock(shared->prompts_mutex);
        shared->pending_prompts.erase(id);
    }
    if (outcome.index() == 0) {
        if (auto value = std::get<0>(outcome)) {
            result.send(*value);
            co_return;
        }
    }
    result.send(false);
    emit_host_event(*shared, event::PromptGone{id});
}

}  // namespace

session::PromptAnswer prompt_user(const std::shared_ptr<HostShared>& shared, const session::PromptRequest& request) {
    auto [answer_sender, answer_receiver] = BoolShot::make(shared->executor);
    auto [result_sender, result_receiver] = BoolShot::make(shared->executor);
    const auto id = shared->next_prompt_id.fetch_add(1);
    {
        std::lock_guard lock(shared->prompts_mutex);
        shared->pending_prompts.insert_or_assign(id, std::move(answer_sender));
    }
    emit_host_event(*shared, event::Prompt{id, request.name, lan::socket_address_text(request.address),
                                           fingerprint_text(request.key), request.known, request.account,
                                           request.permissions});
    auto task = prompt_timeout(std::move(answer_receiver), std::move(result_sender), shared, id);
    boost::asio::co_spawn(boost::asio::make_strand(shared->executor), std::move(task), boost::asio::detached);
    return std::move(result_receiver);
}

session::PromptFunction prompt_function(std::shared_ptr<HostShared> shared) {
    return [shared = std::move(shared)](const session::PromptRequest& request) { return prompt_user(shared, request); };
}

void answer_prompt(HostShared& shared, std::uint32_t id, bool accept) {
    std::optional<BoolShot::Sender> sender;
    {
        std::lock_guard lock(shared.prompts_mutex);
        auto it = shared.pending_prompts.find(id);
        if (it == shared.pending_prompts.end()) return;
        sender.emplace(std::move(it->second));
        shared.pending_prompts.erase(it);
    }
    host_log(shared, "answer    prompt " + std::to_string(id) + ": " + (accept ? "yes" : "no"));
    sender->send(accept);
}

void end_host_session(HostShared& shared) {
    std::optional<SessionEndSignal> signal;
    {
        std::lock_guard lock(shared.session_end_mutex);
        signal.swap(shared.session_end);
    }
    if (signal) signal->send(std::monostate{});
}

void withdraw_prompts(HostShared& shared) {
    std::map<std::uint32_t, BoolShot::Sender> taken;
    {
        std::lock_guard lock(shared.prompts_mutex);
        taken.swap(shared.pending_prompts);
    }
    // Dropping the senders here, outside the mutex, wakes each waiting task.
}

}  // namespace bv::client
