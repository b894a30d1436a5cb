/*
 * Turns error values into text in two styles: display gives a readable phrase, debug a
 * constructor-like form that shows the kind and its payload. A handshake error that wraps an
 * OPAQUE error calls the method of the same name on it, so the style carries through.
 */
#include <bv/crypto/error.hpp>

namespace bv::crypto {

std::string OpaqueError::display() const {
    switch (kind) {
        case Kind::Library: return "library error";
        case Kind::InvalidLogin: return "invalid login";
        case Kind::Serialization: return "serialization error";
        // With name "x", expected 32 and actual 31 this reads "invalid size of x: expected 32, got
        // 31".
        case Kind::Size:
            return std::string("invalid size of ") + name + ": expected " + std::to_string(expected) +
                   ", got " + std::to_string(actual);
        case Kind::ReflectedValue: return "reflected value";
    }
    // Reached only when kind holds none of the listed values. Without a default case, compilers
    // can warn when a new kind is not handled.
    return "unknown";
}

std::string OpaqueError::debug() const {
    switch (kind) {
        case Kind::Library: return "Library";
        case Kind::InvalidLogin: return "InvalidLogin";
        case Kind::Serialization: return "Serialization";
        case Kind::Size:
            return std::string("Size { name: \"") + name + "\", len: " + std::to_string(expected) +
                   ", actual_len: " + std::to_string(actual) + " }";
        case Kind::ReflectedValue: return "ReflectedValue";
    }
    return "Unknown";
}

std::string HandshakeError::display() const {
    switch (kind_) {
        case Kind::Malformed: return std::string("malformed ") + what_;
        case Kind::Identity: return std::string("identity check failed: ") + what_;
        case Kind::Crypto: return "cryptographic operation failed";
        case Kind::Tls: return "TLS: " + tls_;
        case Kind::Opaque: return "OPAQUE: " + opaque_.display();
    }
    return "unknown";
}

std::string HandshakeError::debug() const {
    switch (kind_) {
        // The text goes between the quotes unescaped, so quotes inside it appear as they are.
        case Kind::Malformed: return std::string("Malformed(\"") + what_ + "\")";
        case Kind::Identity: return std::string("Identity(\"") + what_ + "\")";
        case Kind::Crypto: return "Crypto";
        case Kind::Tls: return "Tls(\"" + tls_ + "\")";
        case Kind::Opaque: return "Opaque(" + opaque_.debug() + ")";
    }
    return "Unknown";
}

}  // namespace bv::crypto
