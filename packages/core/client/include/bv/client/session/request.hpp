#pragma once
// The session request: what a controller needs to reach one computer, with
// whose help and on whose behalf, as the application's JSON document gives it.

#include <bv/base/secret.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bv::client {

struct SessionRequest {
    std::string target;  // a partner id, or an address or host name with an optional port
    std::optional<std::string> server;
    std::optional<std::string> server_pin;
    base::SecretBytes password;  // empty when none is given
    std::optional<base::SecretBytes> token;
    std::string dir;  // the controller's data folder
    std::optional<std::string> name;
    std::optional<std::string> accept_identity;
    std::optional<bool> video;    // not given counts as asked for
    std::optional<bool> control;  // not given counts as asked for
};

// An object with these keys, each at most once and of its own type, others
// skipped; or an array of six to ten values in the record's order. Nothing
// when the text does not read; why is not reported.
std::optional<SessionRequest> read_session_request(std::string_view text);

}  // namespace bv::client
