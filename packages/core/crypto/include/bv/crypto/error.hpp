#pragma once
// The error of the security layer, shared by every module of bv::crypto.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace bv::crypto {

// Failure of the password key exchange.
struct OpaqueError {
    enum class Kind { Library, InvalidLogin, Serialization, Size, ReflectedValue };
    Kind kind = Kind::Library;
    const char* name = "";      // Size: which message part
    std::size_t expected = 0;   // Size
    std::size_t actual = 0;     // Size

    static OpaqueError size(const char* name, std::size_t expected, std::size_t actual) {
        return {Kind::Size, name, expected, actual};
    }
    std::string display() const;
    std::string debug() const;
    friend bool operator==(const OpaqueError& a, const OpaqueError& b) {
        return a.kind == b.kind && std::string_view(a.name) == b.name && a.expected == b.expected &&
               a.actual == b.actual;
    }
};

class HandshakeError {
public:
    enum class Kind { Malformed, Identity, Crypto, Tls, Opaque };

    static HandshakeError malformed(const char* what) { return HandshakeError(Kind::Malformed, what); }
    static HandshakeError identity(const char* what) { return HandshakeError(Kind::Identity, what); }
    static HandshakeError crypto() { return HandshakeError(Kind::Crypto, ""); }
    static HandshakeError tls(std::string text) {
        HandshakeError e(Kind::Tls, "");
        e.tls_ = std::move(text);
        return e;
    }
    static HandshakeError opaque(OpaqueError error) {
        HandshakeError e(Kind::Opaque, "");
        e.opaque_ = error;
        return e;
    }

    Kind kind() const { return kind_; }
    // The fixed text of Malformed and Identity, "" otherwise.
    const char* what() const { return what_; }
    const std::string& tls_text() const { return tls_; }
    const OpaqueError& opaque_error() const { return opaque_; }

    // "malformed DER", "identity check failed: ...", "TLS: ...", ...
    std::string display() const;
    // Variant name with its payload: Malformed("DER"), Crypto, Opaque(InvalidLogin).
    std::string debug() const;

    friend bool operator==(const HandshakeError& a, const HandshakeError& b) {
        return a.kind_ == b.kind_ && std::string_view(a.what_) == b.what_ && a.tls_ == b.tls_ &&
               a.opaque_ == b.opaque_;
    }

private:
    HandshakeError(Kind kind, const char* what) : kind_(kind), what_(what) {}
    Kind kind_;
    const char* what_;
    std::string tls_;
    OpaqueError opaque_;
};

template <typename T>
using Result = std::expected<T, HandshakeError>;

}  // namespace bv::crypto
