/*
 * Turns JSON from the web service into notices and release data, and keeps the state the app shows
 * from them. Notices joins two lists: remote ones, which set_remote replaces as a whole, and local
 * ones, added one at a time. Updates runs one fetch at a time, from check() to finish(), and keeps
 * the last release it could read for newer() to compare. Both call notify() so that listeners can
 * redraw. The last part splits https addresses and builds the address of the release feed.
 */
#include <bv/app/server/web.hpp>

#include "record_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace bv::app {

// A leading '@' marks the name of a text: "@js.saved" is looked up as "web.saved". If the tables
// lack that key the name itself is returned without the '@', here "js.saved".
std::string notice_text(std::string_view text, const Texts& texts) {
    if (!text.starts_with('@')) return std::string(text);
    std::string_view rest = text.substr(1);
    if (rest.starts_with("js.")) rest.remove_prefix(3);
    const std::string key = "web." + std::string(rest);
    if (!texts.has(key)) return std::string(text.substr(1));
    return texts.t(key);
}

ApiResult<Notice> notice_from_json(const Json& value, const Texts& texts) {
    detail::Fields f(value, "a notice");
    Notice n;
    if (const auto& id = f.member("id"); id.is_number()) n.id = detail::truncate(id);
    else f.fail("without the number \"id\"");
    n.kind = f.text_or_empty("kind");
    n.title = notice_text(f.text_or_empty("title"), texts);
    n.body = notice_text(f.text_or_empty("body"), texts);
    n.link = f.text_or_empty("link");
    // Seconds within what a time point holds in microseconds either way.
    constexpr std::int64_t limit = 9'000'000'000'000;
    // 9e12 seconds are 9e18 microseconds, just under the 64-bit maximum of about 9.22e18, so the
    // clamp has to come before the conversion to a time point.
    n.created = WallClock::time_point(std::chrono::seconds(std::clamp(f.truncated_or_zero("created_at"), -limit, limit)));
    n.read = !f.member("read_at").is_null();
    return f.result(std::move(n));
}

// Absent or null "items" give an empty list, but a single item that can't be read fails the whole
// reply.
ApiResult<std::vector<Notice>> read_notices(const Json& value, const Texts& texts) {
    if (!value.is_object()) return std::unexpected(ApiError::format("the notices not an object"));
    std::vector<Notice> out;
    const auto it = value.find("items");
    if (it == value.end() || it->is_null()) return out;
    if (!it->is_array()) return std::unexpected(ApiError::format("the notices' items not a list"));
    for (const auto& item : *it) {
        auto n = notice_from_json(item, texts);
        if (!n) return std::unexpected(n.error());
        out.push_back(std::move(*n));
    }
    return out;
}

void Notices::set_remote(std::vector<Notice> list) {
    if (list.empty() && remote_.empty()) return;
    remote_ = std::move(list);
    notify();
}

void Notices::add_local(std::string title, std::string body, std::optional<std::string> action,
                        std::optional<std::string> key, WallClock::time_point now) {
    // insert() tests and records the key in one step, so a second notice with the same key is
    // dropped without notify(). Notices without a key are not checked for repeats.
    if (key && !keys_.insert(*key).second) return;
    Notice n;
    // Local ids count downwards to stay apart from the web's ids; web_notice_ids relies on this
    // when it drops the negative ones.
    n.id = next_local_id_--;
    n.kind = "local";
    n.title = std::move(title);
    n.body = std::move(body);
    n.created = now;
    n.local = true;
    n.action = std::move(action);
    local_.push_back(std::move(n));
    notify();
}

void Notices::mark_read(const std::vector<std::int64_t>& ids) {
    for (auto* list : {&local_, &remote_})
        for (auto& n : *list)
            if (std::find(ids.begin(), ids.end(), n.id) != ids.end()) n.read = true;
    notify();
}

std::vector<Notice> Notices::items() const {
    std::vector<Notice> all = local_;
    all.insert(all.end(), remote_.begin(), remote_.end());
    // Newest first. The sort is stable and local notices were copied in first, so at equal times a
    // local notice stands before a remote one.
    std::stable_sort(all.begin(), all.end(), [](const Notice& a, const Notice& b) { return a.created > b.created; });
    return all;
}

std::size_t Notices::unread() const {
    const auto all = items();
    return std::size_t(std::count_if(all.begin(), all.end(), [](const Notice& n) { return !n.read; }));
}

// A platform missing from the feed and one listed with null both come out as nullopt.
std::optional<std::string> Release::download() const {
    const auto it = downloads.find("linux");
    return it == downloads.end() ? std::nullopt : it->second;
}

ApiResult<Release> release_from_json(const Json& value) {
    detail::Fields f(value, "the release feed");
    Release r;
    r.version = f.text_or_none("version");
    r.published = f.text_or_none("published");
    r.notes = f.text_or_none("notes");
    if (const auto& downloads = f.member("downloads"); downloads.is_object()) {
        for (const auto& [platform, address] : downloads.items()) {
            if (address.is_string()) r.downloads[platform] = address.get<std::string>();
            else if (address.is_null()) r.downloads[platform] = std::nullopt;
            else f.fail("with a download address not a text");
        }
    } else if (!downloads.is_null()) {
        f.fail("with \"downloads\" not an object");
    }
    return f.result(std::move(r));
}

namespace {
// Reads up to three dot-separated numbers after cutting off a '+' suffix: "1.4+7" becomes {1, 4,
// 0}. A piece that isn't a number from end to end counts as 0.
std::array<std::int64_t, 3> version_numbers(std::string_view v) {
    v = v.substr(0, v.find('+'));
    std::array<std::int64_t, 3> out{};
    for (std::size_t i = 0, start = 0; i < 3 && start <= v.size(); ++i) {
        const auto dot = std::min(v.find('.', start), v.size());
        const auto piece = v.substr(start, dot - start);
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        out[i] = ec == std::errc() && end == piece.data() + piece.size() ? n : 0;
        start = dot + 1;
    }
    return out;
}
}  // namespace

// Compares number by number, not as text, so "1.10.0" ranks above "1.9.3". Returns -1, 0 or 1.
int compare_versions(std::string_view a, std::string_view b) {
    const auto x = version_numbers(a), y = version_numbers(b);
    for (std::size_t i = 0; i < 3; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

std::string app_version_from(std::optional<std::string> answer) {
    std::string version(default_app_version);
    if (answer && !answer->empty()) version = answer->substr(0, answer->find('+'));
    // An empty version means there is nothing to compare with; newer() then returns false, so no
    // update is offered.
    if (version == "0.1.0") version.clear();
    return version;
}

void Updates::check() {
    if (checking_) return;
    checking_ = true;
    error_.reset();
    notify();
    // The flag is tested before any member is touched, because the reply may arrive after this
    // object is gone.
    fetch_([this, alive = alive_](ApiResult<std::optional<Json>> reply) {
        if (*alive) finish(std::move(reply));
    });
}

void Updates::finish(ApiResult<std::optional<Json>> reply) {
    if (!reply) {
        error_ = reply.error().display();
    } else if (!*reply) {
        error_ = ApiError::format("the release feed empty").display();
    } else if (auto release = release_from_json(**reply); !release) {
        error_ = release.error().display();
    } else {
        // Written only on success: after a failed check, newer() still answers from the release
        // read earlier.
        release_ = std::move(*release);
    }
    // Cleared on success and failure alike, and before notify(), so a listener sees the check as
    // ended and can start the next one.
    checking_ = false;
    notify();
}

bool Updates::newer(std::string_view app_version) const {
    return release_ && release_->version && !app_version.empty() &&
           compare_versions(*release_->version, app_version) > 0;
}

}  // namespace bv::app

#include <bv/app/server/address.hpp>

namespace bv::app {

std::optional<WebAddress> parse_web_address(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme)) return std::nullopt;
    const auto rest = address.substr(scheme.size());
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    // The authority ends at the first '/', so a query or fragment placed before any slash lands in
    // it and is refused, as are user names ('@') and spaces.
    if (authority.empty() || authority.find_first_of("@?# ") != std::string_view::npos) return std::nullopt;
    auto host = parse_server(authority);
    if (!host) return std::nullopt;
    return WebAddress{std::move(host->host), host->port,
                      slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash))};
}

std::string latest_url(std::string_view base) { return std::string(base) + "/releases/latest.json"; }

}  // namespace bv::app
