#pragma once
// Asking the person at the host about a controller, and the two calls the
// application makes from its own thread: answering a prompt and ending the
// current session.

#include <bv/client/host/host_shared.hpp>
#include <bv/session/host_services.hpp>

#include <chrono>
#include <memory>

namespace bv::client {

inline constexpr std::chrono::seconds prompt_answer_limit{30};

// Files a new prompt, emits "prompt" and starts its waiting task. The
// receiver gets true only when the person allowed the controller.
session::PromptAnswer prompt_user(const std::shared_ptr<HostShared>& shared, const session::PromptRequest& request);
// The agent's prompt callback for this host.
session::PromptFunction prompt_function(std::shared_ptr<HostShared> shared);

// Both take one short-held mutex and wake the waiting task; safe from any
// thread, inside the runtime or not. An id that is not pending is ignored.
void answer_prompt(HostShared& shared, std::uint32_t id, bool accept);
void end_host_session(HostShared& shared);

// Withdraws every open prompt: each agent gets false. The host calls it when
// it stops, since a waiting task holds the host's state until it ends.
void withdraw_prompts(HostShared& shared);

}  // namespace bv::client
