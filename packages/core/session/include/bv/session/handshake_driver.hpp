#pragma once
// What the handshake drivers of both transports share: the entry points of
// one end's handshake machine and how a driver runs them, the prompt hook,
// the order in which pending actions are carried out, and the outcome of a
// handshake that did not open a session.

#include <bv/crypto/opaque.hpp>
#include <bv/runtime/oneshot.hpp>
#include <bv/session/clock.hpp>
#include <bv/session/handshake_actions.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace bv::session {

using boost::asio::awaitable;

// The entry points of one end's handshake machine. The three steps may
// block (the lockout's and the pin store's file locks, the key stretching of
// a login): the drivers call them through run_role_* below.
struct HandshakeRole {
    std::function<ActionList(const std::optional<EnvelopeBody>&, Instant)> message_step;
    std::function<ActionList(Instant)> timeout_step;
    std::function<ActionList(bool)> prompt_answer;
    // Asked once, before the first received Envelope reaches the message
    // step; false drops that Envelope and ends the connection as busy.
    std::function<bool()> first_message_check;
};

// One step of the role on the runtime's blocking pool, so that it never holds
// a worker; the caller resumes on its own executor. The role's functions are
// copied into the call, so what they hold lives until the step returns.
awaitable<ActionList> run_role_message(const HandshakeRole& role, std::optional<EnvelopeBody> body, Instant now);
awaitable<ActionList> run_role_timeout(const HandshakeRole& role, Instant now);
awaitable<ActionList> run_role_prompt_answer(const HandshakeRole& role, bool yes);

// Starts work on the runtime's blocking pool: what a driver hands the
// controller's machine for the login's second key stretching.
crypto::StartElsewhere blocking_pool_starter();

using PromptReceiver = runtime::OneShot<bool>::Receiver;
// Called for a Prompt action; the receiver later yields the person's answer
// (a dropped sender counts as no).
using PromptHook = std::function<PromptReceiver()>;

// The next pending action of a handshake driver, in order: a SendAt waits
// until its instant (nothing else is served meanwhile) and comes back as Send.
awaitable<HandshakeAction> take_due_action(std::deque<HandshakeAction>& pending);

// A handshake that ended without opening a session: the end code and the
// actions collected for the owner.
struct HandshakeEnded {
    std::uint32_t code = 1;
    ActionList actions;
};

}  // namespace bv::session
