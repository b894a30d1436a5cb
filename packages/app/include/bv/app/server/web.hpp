#pragma once
// The maker's web site: notices for the bell, the release feed and the
// update check, as plain state with listeners.

#include <bv/app/server/api_error.hpp>
#include <bv/app/texts.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bv::app {

using WallClock = std::chrono::system_clock;

struct Notice {
    std::int64_t id = 0;  // negative for local notices
    std::string kind;     // "news", "local" or an account notice's kind
    std::string title;
    std::string body;
    std::string link;  // a path on the web site, or empty
    WallClock::time_point created;
    bool read = false;
    bool local = false;
    std::optional<std::string> action;  // local notices: "update" or "remote"
};

// A notice of the web API; "@js.K" texts are looked up as "web.K".
ApiResult<Notice> notice_from_json(const Json& value, const Texts& texts);
// The "items" of a notifications reply, empty when absent or null.
ApiResult<std::vector<Notice>> read_notices(const Json& value, const Texts& texts);
std::string notice_text(std::string_view text, const Texts& texts);

// Listeners are told once per change.
class Listeners {
public:
    void listen(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

protected:
    void notify() const {
        for (const auto& l : listeners_) l();
    }

private:
    std::vector<std::function<void()>> listeners_;
};

class Notices : public Listeners {
public:
    void set_remote(std::vector<Notice> list);
    void add_local(std::string title, std::string body, std::optional<std::string> action,
                   std::optional<std::string> key = std::nullopt, WallClock::time_point now = WallClock::now());
    void mark_read(const std::vector<std::int64_t>& ids);
    // Local and remote notices, newest first.
    std::vector<Notice> items() const;
    std::size_t unread() const;

private:
    std::vector<Notice> remote_, local_;
    std::set<std::string> keys_;
    std::int64_t next_local_id_ = -1;
};

struct Release {
    std::optional<std::string> version, published, notes;
    std::map<std::string, std::optional<std::string>> downloads;  // platform -> address
    // This platform's download ("linux").
    std::optional<std::string> download() const;
};
ApiResult<Release> release_from_json(const Json& value);

// -1, 0 or 1 on the first three numbers before any "+".
int compare_versions(std::string_view a, std::string_view b);
// The application's version from the program's answer: before "+"; the
// built-in one when there is none; empty for a development build.
std::string app_version_from(std::optional<std::string> answer);
inline constexpr std::string_view default_app_version = "0.2.229";

class Updates : public Listeners {
public:
    // Fetches the feed once and calls back with its decoded body or error.
    using Fetch = std::function<void(std::function<void(ApiResult<std::optional<Json>>)>)>;
    explicit Updates(Fetch fetch) : fetch_(std::move(fetch)) {}
    ~Updates() { *alive_ = false; }
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    void check();
    bool checking() const { return checking_; }
    const std::optional<Release>& release() const { return release_; }
    const std::optional<std::string>& error() const { return error_; }
    // A known release is newer than `app_version` (never for a development build).
    bool newer(std::string_view app_version) const;

private:
    void finish(ApiResult<std::optional<Json>> reply);
    Fetch fetch_;
    bool checking_ = false;
    std::optional<Release> release_;
    std::optional<std::string> error_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bv::app

namespace bv::app {

// "https://host[:port]/path": the parts of a web address.
struct WebAddress {
    std::string host;
    std::uint64_t port = 443;
    std::string path;  // "/" when none
};
std::optional<WebAddress> parse_web_address(std::string_view address);
// The release feed below the web site's base address.
std::string latest_url(std::string_view base);

}  // namespace bv::app
