/*
 * Builds the action lists that end a session with an error, and derives the channel binding. A
 * failure puts Send before Fail, so the peer's message comes first.
 */
#include <bv/session/handshake_actions.hpp>

namespace bv::session {

ActionList fail_session(ErrorCode code) {
    auto c = static_cast<std::uint32_t>(code);
    return {action::Send{ErrorMessage{c}}, action::Fail{c}};
}

ActionList fail_busy() { return fail_session(ErrorCode::Busy); }

std::optional<BindingValue> compute_channel_binding(const Exporter& exporter, std::uint32_t agent_partner_id,
                                                    ByteView session_id, ByteView agent_certificate,
                                                    ByteView controller_certificate) {
    // The size is checked first because first<16>() on a shorter view is undefined behaviour; an
    // empty exporter would throw when called.
    if (!exporter || session_id.size() != 16) return std::nullopt;
    auto context = crypto::binding_context(agent_partner_id, session_id.first<16>(), agent_certificate,
                                           controller_certificate);
    return exporter(context);
}

}  // namespace bv::session
