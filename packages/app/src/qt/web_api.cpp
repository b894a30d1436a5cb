#include <bv/app/server/web_api.hpp>

#include <QTimer>

namespace bv::app {

void web_get_json(std::string method, std::string address, std::optional<std::string> token,
                  std::optional<Json> body, Done<std::optional<Json>> done, WebOptions options) {
    auto parsed = parse_web_address(address);
    if (!parsed) {
        QTimer::singleShot(0, [done = std::move(done), address] {
            done(std::unexpected(ApiError::failed("Cannot reach " + address + " (not an https address).")));
        });
        return;
    }
    HttpsRequest r{std::move(method), parsed->host, parsed->port, parsed->path, std::move(token)};
    if (body) r.body = body->dump();
    r.trust.kind = options.anchors_der ? Trust::Kind::anchors : Trust::Kind::system;
    if (options.anchors_der) r.trust.anchors_der = *options.anchors_der;
    r.limits = options.limits;
    https_exchange(std::move(r), [host = parsed->host, done = std::move(done)](Exchange exchange) {
        done(read_web_reply(exchange, host));
    });
}

WebApi::WebApi(std::string token, std::string base, WebOptions options)
    : token_(std::move(token)), base_(std::move(base)), options_(std::move(options)) {}

void WebApi::call(std::string method, std::string path, std::optional<Json> body, Done<std::optional<Json>> done) {
    web_get_json(std::move(method), base_ + path, token_, std::move(body), std::move(done), options_);
}

void WebApi::notifications(Done<std::vector<Notice>> done) {
    call("GET", "/api/notifications", std::nullopt, [done = std::move(done)](ApiResult<std::optional<Json>> reply) {
        if (!reply) return done(std::unexpected(std::move(reply.error())));
        if (!*reply) return done(std::vector<Notice>{});
        done(read_notices(**reply, texts()));
    });
}

void WebApi::mark_read(const std::vector<std::int64_t>& ids, Done<void> done) {
    Json body = Json::object();
    body["ids"] = ids;
    call("POST", "/api/notifications/read", std::move(body), [done = std::move(done)](ApiResult<std::optional<Json>> reply) {
        if (!reply) return done(std::unexpected(std::move(reply.error())));
        done({});
    });
}

void WebApi::set_notification_settings(bool account, bool news, Done<void> done) {
    Json body = Json::object();
    body["news"] = news;
    body["account"] = account;
    call("POST", "/api/profile/notification-settings", std::move(body),
         [done = std::move(done)](ApiResult<std::optional<Json>> reply) {
             if (!reply) return done(std::unexpected(std::move(reply.error())));
             done({});
         });
}

Updates::Fetch release_feed(std::string base, WebOptions options) {
    return [url = latest_url(base), options = std::move(options)](auto done) {
        web_get_json("GET", url, std::nullopt, std::nullopt, std::move(done), options);
    };
}

}  // namespace bv::app
