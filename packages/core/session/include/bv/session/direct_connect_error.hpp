#pragma once
// The error of one direct connection attempt of the controller.

#include <bv/crypto/identity.hpp>

#include <string>
#include <variant>

namespace bv::session {

struct DirectConnectError {
    struct Connect { std::string text; friend bool operator==(const Connect&, const Connect&) = default; };
    struct BadCertificate { friend bool operator==(const BadCertificate&, const BadCertificate&) = default; };
    struct IdentityChanged {
        crypto::PublicKey pinned{};
        crypto::PublicKey presented{};
        friend bool operator==(const IdentityChanged&, const IdentityChanged&) = default;
    };
    struct PinStoreFailed { std::string text; friend bool operator==(const PinStoreFailed&, const PinStoreFailed&) = default; };
    struct Tls { std::string text; friend bool operator==(const Tls&, const Tls&) = default; };
    // Nothing pinned, and the agent's key is not the one its server binding names.
    struct OtherKey { friend bool operator==(const OtherKey&, const OtherKey&) = default; };

    std::variant<Connect, BadCertificate, IdentityChanged, PinStoreFailed, Tls, OtherKey> value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    // "could not connect: ...", "the agent's identity changed", ... (the keys
    // of IdentityChanged are reported separately by the caller).
    std::string display() const;
    friend bool operator==(const DirectConnectError&, const DirectConnectError&) = default;
};

}  // namespace bv::session
