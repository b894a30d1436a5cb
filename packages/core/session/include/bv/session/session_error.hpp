#pragma once
// The error of a session transport and its display texts.

#include <string>
#include <system_error>
#include <variant>

namespace bv::session {

struct SessionError {
    struct Pipe {
        std::error_code error;  // of the socket operation
        friend bool operator==(const Pipe&, const Pipe&) = default;
    };
    struct Tls {
        std::string text;  // the TLS layer's own text
        friend bool operator==(const Tls&, const Tls&) = default;
    };
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    struct TooLarge {
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct Broken {
        friend bool operator==(const Broken&, const Broken&) = default;
    };

    std::variant<Pipe, Tls, Closed, Timeout, TooLarge, Broken> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    // "pipe: ...", "tls: ...", "the peer closed the connection", "no answer
    // in time", "control message over 64 KiB", "an earlier send failed; the
    // session cannot be used".
    std::string display() const;
    friend bool operator==(const SessionError&, const SessionError&) = default;
};

}  // namespace bv::session
