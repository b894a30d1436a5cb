#pragma once
// What one HTTPS exchange ended with, and how the server client and the web
// client turn that into a decoded reply or one ApiError.

#include <bv/app/server/api_error.hpp>
#include <bv/app/texts.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bv::app {

struct Exchange {
    enum class Failure {
        none,     // a reply came: status and body
        tls,      // the handshake failed or the certificate was refused
        socket,   // no route, refused, name not resolved
        timeout,  // one of the time limits passed
        other,    // any other failure, an HTTP protocol error say
    };
    Failure failure = Failure::none;
    std::string why;  // the system's text of a failure
    int status = 0;
    std::string body;  // as received, not yet checked
};

// What the server client knows about the far end when a call ends.
struct ServerSide {
    std::string address;  // as typed or stored
    bool link = false;    // the link service
    std::optional<std::string> pin;
    std::optional<std::string> seen_fingerprint;  // of the last handshake
};

// Status 200: the decoded body (none when empty). Else an ApiError whose
// message is ready to show in the language of `texts`.
ApiResult<std::optional<Json>> read_server_reply(const Exchange& exchange, const ServerSide& side,
                                                 const Texts& texts);

// The web site's calls: non-200 is "HTTP {status}"; failures are English
// sentences about `host`.
ApiResult<std::optional<Json>> read_web_reply(const Exchange& exchange, std::string_view host);

// "" stays ""; else the first letter upper-cased and "." appended unless present.
std::string sentence(std::string_view text);

}  // namespace bv::app
