/*
 * Sends the app's requests to its server over HTTPS and turns the JSON replies into typed results.
 * The public operations name a method, path, optional JSON body and reader, and hand them to
 * call_reading, which goes through call to https_exchange and back. The pin, the token and whether
 * the address is the link server sit in the object; call reads them to decide how the certificate
 * is checked and whether the token goes along. Results arrive through a Done callback, and a
 * running request holds a shared pointer to the object, so it must be owned by a shared_ptr, as
 * make arranges.
 */
#include <bv/app/server/server_api.hpp>

#include <bv/app/texts.hpp>

#include <QTimer>

namespace bv::app {

namespace {

// Refused before any request is made, so the status is 0: there is no HTTP reply to take one from.
ApiError token_refused() {
    return {ApiError::Kind::other, 0,
            "A server trusted without a certificate fingerprint is never sent an account token.", std::nullopt};
}

// Builds a flat JSON object from key and value pairs. For example {"code", code} becomes one
// member named code; if a key came twice, the later value would win.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json out = Json::object();
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

// Calls back on the next turn of the event loop, as a call that went out would.
template <typename T>
void later(Done<T> done, ApiResult<T> result) {
    // The lambda is mutable because both captures are moved out when it runs. The calling thread
    // needs a running event loop, or the timer never fires.
    QTimer::singleShot(0, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

// Replies whose content is not used.
ApiResult<void> ignored(const std::optional<Json>&) { return {}; }

// A record read from a reply that must hold one.
template <typename Read>
auto from_body(Read read) {
    // The return type is spelled out because the two returns differ: one is a std::unexpected, the
    // other the reader's own result. A missing body becomes an error here, so the readers need not
    // handle that case.
    return [read](const std::optional<Json>& body) -> decltype(read(Json())) {
        if (!body) return std::unexpected(ApiError::format("an empty reply"));
        return read(*body);
    };
}

}  // namespace

// link_ is worked out from the members address_ and endpoints_, not from the parameters, which
// have been moved from by then. Those two must therefore stay declared before link_ in the class.
ServerApi::ServerApi(std::string address, std::optional<std::string> pin, ServerEndpoints endpoints)
    : address_(std::move(address)),
      pin_(std::move(pin)),
      endpoints_(std::move(endpoints)),
      link_(is_link_server(address_, endpoints_.link_host, endpoints_.link_port)) {}

// The token goes through set_token rather than the constructor, so the rule about who may receive
// one holds from the start. Without a token this cannot fail, and callers rely on that.
ApiResult<std::shared_ptr<ServerApi>> ServerApi::make(std::string address, std::optional<std::string> pin,
                                                      std::optional<std::string> token, ServerEndpoints endpoints) {
    std::shared_ptr<ServerApi> api(new ServerApi(std::move(address), std::move(pin), std::move(endpoints)));
    if (auto set = api->set_token(std::move(token)); !set) return std::unexpected(set.error());
    return api;
}

// Clearing the token is accepted for any server. When a new token is refused, the one held before
// stays in place.
ApiResult<void> ServerApi::set_token(std::optional<std::string> token) {
    if (token && !may_carry_token()) return std::unexpected(token_refused());
    token_ = std::move(token);
    return {};
}

// The single way out for requests: builds the HttpsRequest, attaches token and body, picks the
// certificate check and passes the raw exchange to read_server_reply.
void ServerApi::call(std::string method, std::string path, std::optional<Json> body, Done<std::optional<Json>> done) {
    const auto parsed = parse_server(address_);
    // An address that cannot be parsed is reported through later, so the caller never sees done
    // run before call has returned.
    if (!parsed) return later(std::move(done), {std::unexpected(ApiError::failed(texts().t("api.notAddress", {{"address", address_}})))});
    HttpsRequest r{std::move(method), parsed->host, parsed->port, std::move(path)};
    // Checked again here: nothing but the rule decides what leaves.
    if (token_ && may_carry_token()) r.token = token_;
    if (body) r.body = body->dump();
    r.limits = endpoints_.limits;
    // The link server is verified by certificate authority: against the anchors given in the
    // endpoints if there are some, else against the system's. Other servers are judged by
    // fingerprint instead.
    if (link_) {
        r.trust.kind = endpoints_.link_anchors_der ? Trust::Kind::anchors : Trust::Kind::system;
        if (endpoints_.link_anchors_der) r.trust.anchors_der = *endpoints_.link_anchors_der;
    } else {
        r.trust.kind = Trust::Kind::checked;
        // The check holds a weak pointer and its own copy of the pin, so it can still decide if
        // the object is gone. The fingerprint is recorded before the comparison, so
        // read_server_reply can be given it even when the pin does not match. With no pin set, the
        // comparison is skipped.
        r.trust.check = [self = weak_from_this(), pin = pin_](const std::string& fingerprint) {
            if (auto api = self.lock()) api->seen_ = fingerprint;
            return !pin || *pin == fingerprint;
        };
    }
    // The shared pointer keeps the object alive until the reply is in. seen_ is read only now,
    // after the check above has had its chance to set it.
    https_exchange(std::move(r), [self = shared_from_this(), done = std::move(done)](Exchange exchange) {
        const ServerSide side{self->address_, self->link_, self->pin_, self->seen_};
        done(read_server_reply(exchange, side, texts()));
    });
}

// Adds reading to call: a failed request passes its error straight to done, and read runs only on
// a reply that succeeded. T is the type handed to done, so read must return an ApiResult of it.
template <typename T, typename Read>
void ServerApi::call_reading(std::string method, std::string path, std::optional<Json> body, Read read, Done<T> done) {
    call(std::move(method), std::move(path), std::move(body),
         [read = std::move(read), done = std::move(done)](ApiResult<std::optional<Json>> reply) {
             if (!reply) return done(std::unexpected(std::move(reply.error())));
             done(read(*reply));
         });
}

// Also tests identity: a server at the link address whose root key differs from the expected one
// is reported as an error, although its reply was read correctly. For other servers the key is
// passed on without a comparison.
void ServerApi::info(Done<Info> done) {
    call_reading<Info>("GET", "/api/info", std::nullopt,
                       [self = shared_from_this()](const std::optional<Json>& body) -> ApiResult<Info> {
                           auto info = from_body(read_info)(body);
                           if (info && self->link_ && info->root_key != self->endpoints_.link_root_key)
                               return std::unexpected(
                                   ApiError::failed(texts().t("api.notLink", {{"address", self->address_}})));
                           return info;
                       },
                       std::move(done));
}

// The token stays in the object; the caller clears it with set_token afterwards. It has to be that
// way round, since the request itself carries the token.
void ServerApi::logout(Done<void> done) { call_reading<void>("POST", "/api/logout", std::nullopt, ignored, std::move(done)); }

// The answer holds either a finished Session or a TwoStep whose challenge goes to verify_login
// with the code. The session's token is not stored here; the caller does that with set_token.
void ServerApi::login_step(const std::string& username, const std::string& password, Done<SignInAnswer> done) {
    call_reading<SignInAnswer>("POST", "/api/login", object({{"username", username}, {"password", password}}),
                               from_body(read_sign_in), std::move(done));
}

// Answers in the same form as login_step, so a new account may also have to confirm a code first.
void ServerApi::signup_step(const std::string& username, const std::string& password, Done<SignInAnswer> done) {
    call_reading<SignInAnswer>("POST", "/api/signup", object({{"username", username}, {"password", password}}),
                               from_body(read_sign_in), std::move(done));
}

// Ends a sign-in that login_step or signup_step answered with a challenge. Here only a Session
// counts as success.
void ServerApi::verify_login(const std::string& challenge, const std::string& code, Done<Session> done) {
    call_reading<Session>("POST", "/api/login/verify", object({{"challenge", challenge}, {"code", code}}),
                          from_body(read_session), std::move(done));
}

// Yields the challenge that reset_password needs together with the code.
void ServerApi::forgot_password(const std::string& email, Done<std::string> done) {
    call_reading<std::string>("POST", "/api/password/forgot", object({{"email", email}}), from_body(read_challenge),
                              std::move(done));
}

// The challenge comes from forgot_password. The reply's content is dropped, so success brings no
// session and the user still has to sign in.
void ServerApi::reset_password(const std::string& challenge, const std::string& code, const std::string& new_password,
                               Done<void> done) {
    call_reading<void>("POST", "/api/password/reset",
                       object({{"challenge", challenge}, {"code", code}, {"new_password", new_password}}), ignored,
                       std::move(done));
}

// The JSON member is called new, a reserved word in C++, hence the parameter name fresh.
void ServerApi::change_password(const std::string& current, const std::string& fresh, Done<void> done) {
    call_reading<void>("POST", "/api/account/password", object({{"current", current}, {"new", fresh}}), ignored,
                       std::move(done));
}

void ServerApi::book(Done<std::vector<BookEntry>> done) {
    call_reading<std::vector<BookEntry>>("GET", "/api/book", std::nullopt, from_body(read_book), std::move(done));
}

// The id is held as text in the app and converted by partner_id_json for the request.
void ServerApi::book_add(const std::string& partner_id, const std::string& name, Done<void> done) {
    call_reading<void>("POST", "/api/book", object({{"partner_id", partner_id_json(partner_id)}, {"name", name}}),
                       ignored, std::move(done));
}

// A POST with the id in the body, unlike the admin calls below, which put the id in the path.
void ServerApi::book_remove(const std::string& partner_id, Done<void> done) {
    call_reading<void>("POST", "/api/book/remove", object({{"partner_id", partner_id_json(partner_id)}}), ignored,
                       std::move(done));
}

void ServerApi::machines(Done<std::vector<Computer>> done) {
    call_reading<std::vector<Computer>>("GET", "/api/machines", std::nullopt, from_body(read_computers),
                                        std::move(done));
}

// Replies are read by the same reader as those of machines, so both endpoints must describe a
// computer alike.
void ServerApi::all_computers(Done<std::vector<Computer>> done) {
    call_reading<std::vector<Computer>>("GET", "/api/admin/computers", std::nullopt, from_body(read_computers),
                                        std::move(done));
}

// Ids in paths are integers, so they need no escaping: 42 gives /api/admin/computers/42.
void ServerApi::delete_computer(std::int64_t partner_id, Done<void> done) {
    call_reading<void>("DELETE", "/api/admin/computers/" + std::to_string(partner_id), std::nullopt, ignored,
                       std::move(done));
}

void ServerApi::rename(std::int64_t partner_id, const std::string& name, Done<void> done) {
    call_reading<void>("POST", "/api/admin/computers/" + std::to_string(partner_id) + "/rename",
                       object({{"name", name}}), ignored, std::move(done));
}

// The computer is named in the path and the user in the body; unlink mirrors this.
void ServerApi::link(std::int64_t partner_id, std::int64_t user_id, Done<void> done) {
    call_reading<void>("POST", "/api/admin/computers/" + std::to_string(partner_id) + "/link",
                       object({{"user_id", user_id}}), ignored, std::move(done));
}

void ServerApi::unlink(std::int64_t partner_id, std::int64_t user_id, Done<void> done) {
    call_reading<void>("POST", "/api/admin/computers/" + std::to_string(partner_id) + "/unlink",
                       object({{"user_id", user_id}}), ignored, std::move(done));
}

void ServerApi::users(Done<std::vector<User>> done) {
    call_reading<std::vector<User>>("GET", "/api/admin/users", std::nullopt, from_body(read_users), std::move(done));
}

void ServerApi::add_user(const std::string& username, const std::string& password, bool admin, Done<void> done) {
    call_reading<void>("POST", "/api/admin/users",
                       object({{"username", username}, {"password", password}, {"admin", admin}}), ignored,
                       std::move(done));
}

void ServerApi::delete_user(std::int64_t id, Done<void> done) {
    call_reading<void>("DELETE", "/api/admin/users/" + std::to_string(id), std::nullopt, ignored, std::move(done));
}

void ServerApi::set_password(std::int64_t id, const std::string& password, Done<void> done) {
    call_reading<void>("POST", "/api/admin/users/" + std::to_string(id) + "/password",
                       object({{"password", password}}), ignored, std::move(done));
}

// One call both grants and withdraws the role: false is sent as a value, not left out.
void ServerApi::set_admin(std::int64_t id, bool admin, Done<void> done) {
    call_reading<void>("POST", "/api/admin/users/" + std::to_string(id) + "/admin", object({{"admin", admin}}),
                       ignored, std::move(done));
}

}  // namespace bv::app
