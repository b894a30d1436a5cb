#pragma once
// The application's client of the registration server's HTTPS API. Each
// call makes its own HTTPS client on the calling thread's event loop and
// calls back there once with its record or one ApiError.

#include <bv/app/server/address.hpp>
#include <bv/app/server/https.hpp>
#include <bv/app/server/records.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv::app {

// Where the link service is and how it is trusted; the defaults are the
// build's. Tests point them at a server on loopback.
struct ServerEndpoints {
    std::string link_host{build::link_host};
    std::uint64_t link_port = 443;
    std::string link_root_key{build::link_root_key_hex};
    std::optional<std::vector<std::string>> link_anchors_der;  // none: the system's store
    Limits limits;
};

template <typename T>
using Done = std::function<void(ApiResult<T>)>;

class ServerApi : public std::enable_shared_from_this<ServerApi> {
public:
    // A token goes only to the link service or to a pinned server: a client
    // that would send one to a server trusted without a pin is refused.
    static ApiResult<std::shared_ptr<ServerApi>> make(std::string address, std::optional<std::string> pin,
                                                      std::optional<std::string> token,
                                                      ServerEndpoints endpoints = {});
    // Sign-in and sign-out change the token in place, under the same rule.
    ApiResult<void> set_token(std::optional<std::string> token);

    bool is_link() const { return link_; }
    const std::string& address() const { return address_; }
    const std::optional<std::string>& pin() const { return pin_; }
    const std::optional<std::string>& token() const { return token_; }
    // The certificate an organisation server presented in the latest handshake.
    const std::optional<std::string>& seen_fingerprint() const { return seen_; }

    void info(Done<Info> done);
    void logout(Done<void> done);
    void login_step(const std::string& username, const std::string& password, Done<SignInAnswer> done);
    void signup_step(const std::string& username, const std::string& password, Done<SignInAnswer> done);
    void verify_login(const std::string& challenge, const std::string& code, Done<Session> done);
    void forgot_password(const std::string& email, Done<std::string> done);  // the challenge
    void reset_password(const std::string& challenge, const std::string& code, const std::string& new_password,
                        Done<void> done);
    void change_password(const std::string& current, const std::string& fresh, Done<void> done);
    void book(Done<std::vector<BookEntry>> done);
    void book_add(const std::string& partner_id, const std::string& name, Done<void> done);
    void book_remove(const std::string& partner_id, Done<void> done);
    void machines(Done<std::vector<Computer>> done);
    void all_computers(Done<std::vector<Computer>> done);
    void delete_computer(std::int64_t partner_id, Done<void> done);
    void rename(std::int64_t partner_id, const std::string& name, Done<void> done);
    void link(std::int64_t partner_id, std::int64_t user_id, Done<void> done);
    void unlink(std::int64_t partner_id, std::int64_t user_id, Done<void> done);
    void users(Done<std::vector<User>> done);
    void add_user(const std::string& username, const std::string& password, bool admin, Done<void> done);
    void delete_user(std::int64_t id, Done<void> done);
    void set_password(std::int64_t id, const std::string& password, Done<void> done);
    void set_admin(std::int64_t id, bool admin, Done<void> done);

    // One call: the decoded reply of status 200 (none when empty).
    void call(std::string method, std::string path, std::optional<Json> body, Done<std::optional<Json>> done);

private:
    ServerApi(std::string address, std::optional<std::string> pin, ServerEndpoints endpoints);
    bool may_carry_token() const { return link_ || pin_.has_value(); }
    template <typename T, typename Read>
    void call_reading(std::string method, std::string path, std::optional<Json> body, Read read, Done<T> done);

    std::string address_;
    std::optional<std::string> pin_, token_, seen_;
    ServerEndpoints endpoints_;
    bool link_ = false;
};

}  // namespace bv::app
