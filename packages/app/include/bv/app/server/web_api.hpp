#pragma once
// The maker's web site over HTTPS: one call (web_get_json), the web API of
// a signed-in link-service account, and the release feed for Updates.

#include <bv/app/server/https.hpp>
#include <bv/app/server/server_api.hpp>
#include <bv/app/server/web.hpp>

namespace bv::app {

struct WebOptions {
    std::optional<std::vector<std::string>> anchors_der;  // none: the system's store
    Limits limits;
};

// The decoded reply of status 200 (none when empty), or an ApiError with
// the English texts of the web client.
void web_get_json(std::string method, std::string address, std::optional<std::string> token,
                  std::optional<Json> body, Done<std::optional<Json>> done, WebOptions options = {});

class WebApi {
public:
    explicit WebApi(std::string token, std::string base = std::string(build::web_base), WebOptions options = {});

    void notifications(Done<std::vector<Notice>> done);
    void mark_read(const std::vector<std::int64_t>& ids, Done<void> done);
    void set_notification_settings(bool account, bool news, Done<void> done);

    const std::string& base() const { return base_; }

private:
    void call(std::string method, std::string path, std::optional<Json> body, Done<std::optional<Json>> done);
    std::string token_, base_;
    WebOptions options_;
};

// What Updates fetches: the release feed below `base`, without a token.
Updates::Fetch release_feed(std::string base = std::string(build::web_base), WebOptions options = {});

}  // namespace bv::app
