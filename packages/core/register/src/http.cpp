// The HTTP side of the server client. Beast is kept to this file and the
// line's: it compiles slowly.

#include <bv/register/http.hpp>

#include <bv/crypto/constants.hpp>
#include <bv/register/identifiers.hpp>
#include <bv/runtime/timeout.hpp>
#include <bv/session/peer_text.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace bv::reg {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool is_field_value(std::string_view s) {
    return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_target(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; });
}

std::string layer_text(const error_code& ec, const TlsStream& stream) {
    if (ec.category() == tls_stream_category() && stream.tls_failure()) return *stream.tls_failure();
    return ec.message();
}

}  // namespace

// (GCC 12 at -O1 pairs the coroutine frame's aligned allocation with its
// class operator delete here and warns: a false alarm.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<RegisterResult<Reply>> http_request(const ServerConnection& connection, std::string method,
                                                    std::string path, std::vector<ExtraHeader> headers, Bytes body) {
    using Result = RegisterResult<Reply>;
    if (!is_token(method)) co_return Result(std::unexpect, RegisterError::http("invalid HTTP method"));
    if (!is_target(path)) co_return Result(std::unexpect, RegisterError::http("invalid request target"));
    for (const auto& h : headers)
        if (!is_token(h.name) || !is_field_value(h.value))
            co_return Result(std::unexpect, RegisterError::http("invalid HTTP header"));

    auto stream = co_await connect_tls(connection);
    if (!stream) co_return Result(std::unexpect, std::move(stream.error()));

    http::request<http::vector_body<std::uint8_t>> request;
    request.method_string(method);
    request.target(path);
    request.version(11);
    request.set(http::field::host, host_port(connection));
    const bool own_type = std::ranges::any_of(headers, [](const ExtraHeader& h) { return lower(h.name) == "content-type"; });
    if (!own_type) request.set(http::field::content_type, "application/json");
    for (const auto& h : headers) request.insert(h.name, h.value);
    request.body() = std::move(body);
    request.prepare_payload();

    error_code ec;
    co_await http::async_write(**stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Result(std::unexpect, RegisterError::http(layer_text(ec, **stream)));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    parser.body_limit(reply_body_limit);
    co_await http::async_read(**stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Result(std::unexpect, RegisterError::http(layer_text(ec, **stream)));

    auto response = parser.release();
    // No compression was asked for, so none is undone: a body a proxy
    // compressed anyway is named as such, not as a reply of another shape.
    if (auto coding = response[http::field::content_encoding]; !coding.empty() && lower(coding) != "identity")
        co_return Result(std::unexpect, RegisterError::http("the reply came compressed (" +
                                                            server_text(coding, 40) + ") though none was asked for"));
    Reply reply;
    reply.status = static_cast<std::uint16_t>(response.result_int());
    for (const auto& field : response)
        reply.headers.emplace_back(lower(field.name_string()), server_text(field.value(), field.value().size() * 3));
    reply.body = std::move(response.body());
    co_return Result(std::move(reply));
}
#pragma GCC diagnostic pop

asio::awaitable<RegisterResult<Reply>> timed_request(const ServerConnection& connection, std::string method,
                                                     std::string path, std::vector<ExtraHeader> headers, Bytes body,
                                                     std::chrono::steady_clock::duration limit) {
    auto result = co_await runtime::with_timeout(
        limit, http_request(connection, std::move(method), std::move(path), std::move(headers), std::move(body)));
    if (!result) co_return RegisterResult<Reply>(std::unexpect, RegisterError::timeout());
    co_return std::move(*result);
}

RegisterError api_error_of(const Reply& reply) {
    // The server's words reach host.log and events: a line break in them
    // must not forge a log line. Without words the text says so rather than
    // showing the status alone.
    auto text = [](std::string_view words) {
        auto clean = session::sanitize_peer_text(server_text(words));
        return trim_white_space(clean).empty() ? std::string("the server gave no reason") : clean;
    };
    if (auto api = parse_api_error(reply.body)) return RegisterError::api(text(api->error), reply.status);
    return RegisterError::api(text(base::as_chars(reply.body)), reply.status);
}

Bytes signed_message(std::string_view path, ByteView body) {
    Bytes out = base::to_bytes(path);
    out.push_back(0);
    base::append(out, body);
    return out;
}

std::vector<ExtraHeader> signature_headers(const crypto::DeviceIdentity& identity, std::string_view path,
                                           ByteView body) {
    const auto signature =
        crypto::sign_labeled(identity, base::as_bytes(crypto::constants::agent_request_label), signed_message(path, body));
    return {{"x-bv-identity", base::to_hex(crypto::identity_public_key(identity))},
            {"x-bv-signature", base::to_hex(signature)}};
}

ExtraHeader bearer_header(std::string_view token) { return {"authorization", "Bearer " + std::string(token)}; }

asio::awaitable<RegisterResult<Info>> get_info(const ServerConnection& connection,
                                               std::chrono::steady_clock::duration limit) {
    auto reply = co_await timed_request(connection, "GET", "/api/info", {}, {}, limit);
    if (!reply) co_return RegisterResult<Info>(std::unexpect, std::move(reply.error()));
    co_return read_reply<Info>(*reply);
}

asio::awaitable<RegisterResult<Lookup>> get_lookup(const ServerConnection& connection, std::uint32_t partner_id,
                                                   std::chrono::steady_clock::duration limit) {
    auto reply = co_await timed_request(connection, "GET", "/api/lookup/" + std::to_string(partner_id), {}, {}, limit);
    if (!reply) co_return RegisterResult<Lookup>(std::unexpect, std::move(reply.error()));
    co_return read_reply<Lookup>(*reply);
}

asio::awaitable<RegisterResult<GrantReply>> post_grant(const ServerConnection& connection, std::string_view token,
                                                       const GrantRequest& request,
                                                       std::chrono::steady_clock::duration limit) {
    std::vector<ExtraHeader> headers{bearer_header(token)};
    auto reply = co_await timed_request(connection, "POST", "/api/grant", std::move(headers),
                                        encode_grant_request(request), limit);
    if (!reply) co_return RegisterResult<GrantReply>(std::unexpect, std::move(reply.error()));
    co_return read_reply<GrantReply>(*reply);
}

asio::awaitable<RegisterResult<Reply>> post_signed_reply(Bytes body, const ServerConnection& connection,
                                                         const crypto::DeviceIdentity& identity, std::string path,
                                                         std::chrono::steady_clock::duration limit) {
    auto headers = signature_headers(identity, path, body);
    co_return co_await timed_request(connection, "POST", std::move(path), std::move(headers), std::move(body), limit);
}

}  // namespace bv::reg
