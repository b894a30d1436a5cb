/*
 * Turns each kind of connect failure into one line of text. Kinds that carry a text append it to a
 * fixed prefix, while IdentityChanged leaves out its keys. The visitor has no catch-all, so a new
 * kind needs its own wording to compile.
 */
#include <bv/session/direct_connect_error.hpp>

namespace bv::session {

std::string DirectConnectError::display() const {
    struct Visitor {
        std::string operator()(const Connect& e) const { return "could not connect: " + e.text; }
        std::string operator()(const BadCertificate&) const { return "the agent's certificate is not valid"; }
        std::string operator()(const IdentityChanged&) const { return "the agent's identity changed"; }
        std::string operator()(const PinStoreFailed& e) const { return "pin store: " + e.text; }
        std::string operator()(const Tls& e) const { return "TLS settings: " + e.text; }
        std::string operator()(const OtherKey&) const { return "the computer presented another key than its binding"; }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace bv::session
