#pragma once
// One HTTPS exchange on the calling thread's event loop, with a fresh
// client that is dropped when it ends. The caller's thread must run a Qt
// event loop; `done` is called on it exactly once.

#include <bv/app/server/reply.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bv::app {

struct Limits {
    std::chrono::milliseconds open{10000};  // connecting and the TLS handshake
    std::chrono::milliseconds head{10000};  // the request sent and the reply's head
    std::chrono::milliseconds body{10000};  // the whole body
};

struct Trust {
    enum class Kind {
        system,   // the system's certificate store
        anchors,  // only the given authorities (tests)
        checked,  // no authority: `check` decides on every handshake
    };
    Kind kind = Kind::system;
    std::vector<std::string> anchors_der;  // anchors: DER certificates
    // checked: told the lower-case hex SHA-256 of the server certificate's
    // DER form; true accepts it.
    std::function<bool(const std::string& fingerprint)> check;
};

struct HttpsRequest {
    std::string method;  // GET, POST, DELETE
    std::string host;
    std::uint64_t port = 443;
    std::string path;
    std::optional<std::string> token;  // sent as a bearer token
    std::optional<std::string> body;   // JSON in UTF-8
    Trust trust;
    Limits limits;
};

// Bodies larger than this fail the exchange: no reply of ours comes near it.
inline constexpr std::size_t max_reply_bytes = 16u << 20;

void https_exchange(HttpsRequest request, std::function<void(Exchange)> done);

}  // namespace bv::app
