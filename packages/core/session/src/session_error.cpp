/*
 * Turns a session error into one line of text by visiting its variant, adding the underlying
 * message only for pipe and TLS errors.
 */
#include <bv/session/session_error.hpp>

namespace bv::session {

std::string SessionError::display() const {
    struct Text {
        std::string operator()(const SessionError::Pipe& e) const { return "pipe: " + e.error.message(); }
        std::string operator()(const SessionError::Tls& e) const { return "tls: " + e.text; }
        std::string operator()(const SessionError::Closed&) const { return "the peer closed the connection"; }
        std::string operator()(const SessionError::Timeout&) const { return "no answer in time"; }
        std::string operator()(const SessionError::TooLarge&) const { return "control message over 64 KiB"; }
        std::string operator()(const SessionError::Broken&) const {
            return "an earlier send failed; the session cannot be used";
        }
    };
    // The visit compiles only if Text handles every alternative, so a new error kind needs an
    // overload there.
    return std::visit(Text{}, value);
}

}  // namespace bv::session
