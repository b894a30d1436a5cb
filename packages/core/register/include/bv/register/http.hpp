#pragma once
// One HTTPS request per TLS connection, the reading of its reply into a
// record or an error, signed requests and the bearer header, each call under
// one time limit over the whole exchange.

#include <bv/crypto/identity.hpp>
#include <bv/register/api.hpp>
#include <bv/register/server.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::reg {

using namespace std::chrono_literals;

inline constexpr std::chrono::steady_clock::duration request_limit = 10s;
inline constexpr std::chrono::steady_clock::duration connect_limit = 15s;
// A reply body longer than this fails the request: no reply of the API
// comes near it, and an unbounded read would let a server exhaust memory.
inline constexpr std::size_t reply_body_limit = 1 << 20;

struct ExtraHeader {
    std::string name;  // lower case
    std::string value;
};

struct Reply {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    Bytes body;
};

// method and path as given; "host" and, unless an extra header names it,
// "content-type: application/json", then the extra headers in order.
boost::asio::awaitable<RegisterResult<Reply>> http_request(const ServerConnection& connection, std::string method,
                                                           std::string path, std::vector<ExtraHeader> headers,
                                                           Bytes body);

// Status 200: the record, or Unexpected. Any other status: Api with the
// body's ApiError text, or else the body's own text (cut for display).
template <typename R>
RegisterResult<R> read_reply(const Reply& reply);

// http_request under `limit`; Timeout when it passes first.
boost::asio::awaitable<RegisterResult<Reply>> timed_request(const ServerConnection& connection, std::string method,
                                                            std::string path, std::vector<ExtraHeader> headers,
                                                            Bytes body, std::chrono::steady_clock::duration limit);

// path, 0x00, body
Bytes signed_message(std::string_view path, ByteView body);
// "x-bv-identity" and "x-bv-signature" over signed_message(path, body).
std::vector<ExtraHeader> signature_headers(const crypto::DeviceIdentity& identity, std::string_view path,
                                           ByteView body);
ExtraHeader bearer_header(std::string_view token);

boost::asio::awaitable<RegisterResult<Info>> get_info(const ServerConnection& connection,
                                                      std::chrono::steady_clock::duration limit = request_limit);
boost::asio::awaitable<RegisterResult<Lookup>> get_lookup(const ServerConnection& connection,
                                                          std::uint32_t partner_id,
                                                          std::chrono::steady_clock::duration limit = request_limit);
boost::asio::awaitable<RegisterResult<GrantReply>> post_grant(
    const ServerConnection& connection, std::string_view token, const GrantRequest& request,
    std::chrono::steady_clock::duration limit = request_limit);

// POST with the signature headers; the body is signed exactly as sent.
boost::asio::awaitable<RegisterResult<Reply>> post_signed_reply(Bytes body, const ServerConnection& connection,
                                                                const crypto::DeviceIdentity& identity,
                                                                std::string path,
                                                                std::chrono::steady_clock::duration limit);

template <typename R>
boost::asio::awaitable<RegisterResult<R>> post_signed(Bytes body, const ServerConnection& connection,
                                                      const crypto::DeviceIdentity& identity, std::string path,
                                                      std::chrono::steady_clock::duration limit) {
    auto reply = co_await post_signed_reply(std::move(body), connection, identity, std::move(path), limit);
    if (!reply) co_return RegisterResult<R>(std::unexpect, std::move(reply.error()));
    co_return read_reply<R>(*reply);
}

// ---------------------------------------------------------------------------

// The refusal of a reply that is not a success, its text cleaned for a log
// line or an event.
RegisterError api_error_of(const Reply& reply);

template <typename R>
RegisterResult<R> read_reply(const Reply& reply) {
    if (reply.status != 200) return std::unexpected(api_error_of(reply));
    auto record = parse_record<R>(reply.body);
    if (!record) return std::unexpected(RegisterError::unexpected());
    return std::move(*record);
}

}  // namespace bv::reg
