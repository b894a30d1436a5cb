#include <bv/app/server/reply.hpp>

#include "../json_text.hpp"

namespace bv::app {

std::string sentence(std::string_view text) {
    std::string out(text);
    if (out.empty()) return out;
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
    if (out.back() != '.') out.push_back('.');
    return out;
}

ApiResult<std::optional<Json>> read_server_reply(const Exchange& exchange, const ServerSide& side,
                                                 const Texts& texts) {
    const auto fail = [&](std::string_view key, TextParams params = {}) {
        params.insert(params.begin(), {"address", side.address});
        return std::unexpected(ApiError::failed(texts.t(key, params)));
    };
    using F = Exchange::Failure;
    switch (exchange.failure) {
        case F::tls:
            if (side.pin && side.seen_fingerprint && *side.seen_fingerprint != *side.pin)
                return fail("api.otherCertificate");
            return fail(side.link ? "api.linkCertificate" : "api.tlsFailed");
        case F::socket: return fail("api.unreachable", {{"why", exchange.why}});
        case F::timeout: return fail("api.timeout");
        case F::other: return std::unexpected(ApiError{ApiError::Kind::other, 0, exchange.why, std::nullopt});
        case F::none: break;
    }
    if (!detail::valid_utf8(exchange.body)) return fail("api.notBelvantor");
    std::optional<Json> body;
    if (!exchange.body.empty()) {
        body = detail::decode_json(exchange.body);
        if (!body && exchange.status == 200) return fail("api.notBelvantor");
    }
    if (exchange.status == 200) return body;
    std::string message = "HTTP " + std::to_string(exchange.status);
    if (body && body->is_object())
        if (auto it = body->find("error"); it != body->end() && it->is_string()) message = it->get<std::string>();
    ApiError error{ApiError::Kind::api, exchange.status, sentence(message), std::nullopt};
    if (body && body->is_object()) error.body = std::move(body);
    return std::unexpected(std::move(error));
}

ApiResult<std::optional<Json>> read_web_reply(const Exchange& exchange, std::string_view host) {
    const std::string h(host);
    using F = Exchange::Failure;
    switch (exchange.failure) {
        // Every input or output failure, the HTTP layer's too.
        case F::tls:
        case F::socket:
        case F::other: return std::unexpected(ApiError::failed("Cannot reach " + h + " (" + exchange.why + ")."));
        case F::timeout: return std::unexpected(ApiError::failed(h + " did not answer."));
        case F::none: break;
    }
    const auto not_json = [&] { return std::unexpected(ApiError::failed(h + " answered with something that is not JSON.")); };
    if (!detail::valid_utf8(exchange.body)) return not_json();
    if (exchange.status != 200)
        return std::unexpected(
            ApiError{ApiError::Kind::api, exchange.status, "HTTP " + std::to_string(exchange.status), std::nullopt});
    if (exchange.body.empty()) return std::optional<Json>{};
    auto body = detail::decode_json(exchange.body);
    if (!body) return not_json();
    return body;
}

}  // namespace bv::app
