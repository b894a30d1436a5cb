#include "app_side.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <random>

namespace bv::reg::test_server {

using nlohmann::json;
namespace http = boost::beast::http;

namespace {

constexpr int lock_after_failures = 5;
constexpr std::uint64_t lock_s = 300;

std::uint64_t now_s() { return std::uint64_t(std::time(nullptr)); }

std::string random_hex(std::size_t bytes) {
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes * 2; ++i) out.push_back(digits[random() % 16]);
    return out;
}

std::string random_code() {
    static std::mt19937_64 random{std::random_device{}()};
    std::string out;
    for (int i = 0; i < 6; ++i) out.push_back(char('0' + random() % 10));
    return out;
}

Response ok(json body = json::object()) { return reply(200, body.dump()); }

std::string text_of(const json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// "/api/admin/users/12/admin" -> 12 and "/admin" after `prefix`.
std::optional<std::pair<std::int64_t, std::string>> id_path(const std::string& path, const std::string& prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    const auto rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    const auto digits = rest.substr(0, slash);
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::pair{std::stoll(digits), slash == std::string::npos ? std::string{} : rest.substr(slash)};
}

bool is_email(const std::string& name) {
    const auto at = name.find('@');
    return at != std::string::npos && at > 0 && name.find('.', at) != std::string::npos;
}

}  // namespace

AppSide::AppSide(AppOptions options) : options_(std::move(options)) {
    for (const auto& seed : options_.users) {
        Account a;
        a.id = next_account_++;
        a.username = seed.name;
        a.password = seed.password;
        a.admin = seed.admin;
        accounts_[a.id] = std::move(a);
    }
    // Each notice a minute newer than the one before it.
    const auto count = std::int64_t(options_.notices.size());
    for (std::int64_t i = 0; i < count; ++i) {
        const auto& [kind, title] = options_.notices[std::size_t(i)];
        notices_.push_back({i + 1, kind, title, now_s() - std::uint64_t(60 * (count - i)), std::nullopt});
    }
    for (const auto& [partner, name] : options_.computers) {
        Computer c;
        c.partner_id = partner;
        c.name = name;
        c.addresses = {"127.0.0.1"};
        computers_[partner] = std::move(c);
    }
}

void AppSide::log(const Request& req) const {
    if (!options_.log_requests) return;
    json line{{"method", std::string(req.method_string())},
              {"path", std::string(req.target())},
              {"authorization", std::string(req[http::field::authorization])},
              {"user_agent", std::string(req[http::field::user_agent])},
              {"body", req.body()}};
    std::cout << "request " << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

AppSide::Account* AppSide::signed_in(const Request& req) {
    const std::string auth(req[http::field::authorization]);
    if (!auth.starts_with("Bearer ")) return nullptr;
    const auto it = tokens_.find(auth.substr(7));
    return it == tokens_.end() ? nullptr : account_by_id(it->second);
}

AppSide::Account* AppSide::account_named(const std::string& name) {
    for (auto& [id, a] : accounts_)
        if (a.username == name) return &a;
    return nullptr;
}

AppSide::Account* AppSide::account_by_id(std::int64_t id) {
    const auto it = accounts_.find(id);
    return it == accounts_.end() ? nullptr : &it->second;
}

std::string AppSide::new_challenge(std::int64_t account, bool reset) {
    const auto challenge = random_hex(16);
    const auto code = random_code();
    challenges_[challenge] = {account, code, std::chrono::steady_clock::now() + options_.code_lifetime,
                              options_.code_tries, reset};
    // Standing in for the e-mail that would carry the code.
    std::cout << "code " << challenge << " " << code << std::endl;
    return challenge;
}

Response AppSide::session_reply(Account& a) {
    const auto token = random_hex(24);
    tokens_[token] = a.id;
    return ok({{"token", token}, {"username", a.username}, {"admin", a.admin}, {"expires_at", now_s() + 86400}});
}

json AppSide::computer_json(const Computer& c) const {
    json accounts = json::array();
    for (auto id : c.accounts)
        if (auto it = accounts_.find(id); it != accounts_.end())
            accounts.push_back({{"id", id}, {"username", it->second.username}});
    return {{"partner_id", c.partner_id}, {"name", c.name}, {"online", c.online}, {"last_seen", c.last_seen},
            {"addresses", c.addresses},   {"port", c.port}, {"os", c.os},         {"version", c.version},
            {"accounts", accounts}};
}

void AppSide::computer_said_hello(std::uint32_t partner, const json& hello, bool online) {
    auto& c = computers_[partner];
    c.partner_id = partner;
    c.name = text_of(hello, "name");
    c.os = text_of(hello, "os");
    c.version = text_of(hello, "version");
    c.port = hello.value("port", std::uint64_t(47810));
    c.addresses.clear();
    if (auto it = hello.find("addresses"); it != hello.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string()) c.addresses.push_back(a.get<std::string>());
    c.last_seen = now_s();
    c.online = online;
}

bool AppSide::assign(std::uint32_t partner, const std::string& token) {
    const auto it = tokens_.find(token);
    if (it == tokens_.end()) return false;
    auto& accounts = computers_[partner].accounts;
    if (std::find(accounts.begin(), accounts.end(), it->second) == accounts.end()) accounts.push_back(it->second);
    return true;
}

std::optional<Response> AppSide::serve(const Request& req) {
    const std::string path(req.target());
    json body = req.body().empty() ? json::object() : json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) body = json::object();
    if (auto r = accounts(req, path, body)) return r;
    if (auto r = book(req, path, body)) return r;
    if (auto r = admin(req, path, body)) return r;
    if (options_.web)
        if (auto r = web(req, path, body)) return r;
    return std::nullopt;
}

std::optional<Response> AppSide::accounts(const Request& req, const std::string& path, const json& body) {
    const bool post = req.method() == http::verb::post;
    if (post && (path == "/api/signup" || path == "/api/login")) {
        const auto name = text_of(body, "username"), password = text_of(body, "password");
        if (options_.link_mode && !is_email(name)) return api_error(400, "enter an e-mail address");
        if (name.empty() || password.empty()) return api_error(400, "enter a user name and a password");
        Account* a = account_named(name);
        if (path == "/api/signup") {
            if (a) return api_error(409, "that name is taken");
            Account fresh;
            fresh.id = next_account_++;
            fresh.username = name;
            fresh.password = password;
            a = &(accounts_[fresh.id] = std::move(fresh));
        } else {
            if (!a) return api_error(401, "wrong user name or password");
            if (a->locked_until > now_s()) return api_error(429, "too many attempts; try again later");
            if (a->password != password) {
                if (++a->failures >= lock_after_failures) a->locked_until = now_s() + lock_s, a->failures = 0;
                return api_error(401, "wrong user name or password");
            }
            a->failures = 0;
        }
        if (options_.two_step)
            return ok({{"two_step", true}, {"challenge", new_challenge(a->id, false)}, {"sent_to", a->username}});
        return session_reply(*a);
    }
    if (post && path == "/api/login/verify") {
        const auto it = challenges_.find(text_of(body, "challenge"));
        if (it == challenges_.end() || it->second.reset) return api_error(404, "no such sign-in");
        auto& c = it->second;
        if (std::chrono::steady_clock::now() >= c.expires) {
            challenges_.erase(it);
            return api_error(410, "the code expired");
        }
        if (text_of(body, "code") != c.code) {
            if (--c.tries_left <= 0) {
                challenges_.erase(it);
                return reply(429, json{{"error", "no tries left"}, {"tries_left", 0}}.dump());
            }
            return reply(401, json{{"error", "wrong code"}, {"tries_left", c.tries_left}}.dump());
        }
        auto* a = account_by_id(c.account);
        challenges_.erase(it);
        if (!a) return api_error(404, "no such account");
        return session_reply(*a);
    }
    if (post && path == "/api/password/forgot") {
        // Answered alike for unknown addresses, which it does not reveal.
        auto* a = account_named(text_of(body, "email"));
        return ok({{"challenge", new_challenge(a ? a->id : 0, true)}});
    }
    if (post && path == "/api/password/reset") {
        const auto it = challenges_.find(text_of(body, "challenge"));
        if (it == challenges_.end() || !it->second.reset) return api_error(404, "no such reset");
        if (std::chrono::steady_clock::now() >= it->second.expires) {
            challenges_.erase(it);
            return api_error(410, "the code expired");
        }
        if (text_of(body, "code") != it->second.code) {
            if (--it->second.tries_left <= 0) challenges_.erase(it);
            return api_error(401, "wrong code");
        }
        auto* a = account_by_id(it->second.account);
        challenges_.erase(it);
        if (!a) return api_error(401, "wrong code");
        a->password = text_of(body, "new_password");
        return ok();
    }
    if (post && path == "/api/logout") {
        const std::string auth(req[http::field::authorization]);
        if (auth.starts_with("Bearer ")) tokens_.erase(auth.substr(7));
        return ok();
    }
    if (post && path == "/api/account/password") {
        auto* a = signed_in(req);
        if (!a) return api_error(401, "not signed in");
        if (text_of(body, "current") != a->password) return api_error(403, "the current password is wrong");
        a->password = text_of(body, "new");
        return ok();
    }
    return std::nullopt;
}

std::optional<Response> AppSide::book(const Request& req, const std::string& path, const json& body) {
    if (path != "/api/book" && path != "/api/book/remove") return std::nullopt;
    if (options_.book_missing) return api_error(404, "no such endpoint");
    auto* a = signed_in(req);
    if (!a) return api_error(401, "not signed in");
    const auto same = [&](const json& entry) { return entry["partner_id"] == body.value("partner_id", json()); };
    if (path == "/api/book" && req.method() == http::verb::get) return ok({{"computers", a->book}});
    if (req.method() != http::verb::post) return api_error(405, "method not allowed");
    std::erase_if(a->book, same);
    if (path == "/api/book") {
        a->book.push_back({{"partner_id", body.value("partner_id", json())},
                           {"name", text_of(body, "name")},
                           {"added_ms", now_s() * 1000}});
    }
    return ok();
}

std::optional<Response> AppSide::admin(const Request& req, const std::string& path, const json& body) {
    const bool get = req.method() == http::verb::get, post = req.method() == http::verb::post,
               del = req.method() == http::verb::delete_;
    if (path == "/api/machines" && get) {
        auto* a = signed_in(req);
        if (!a) return api_error(401, "not signed in");
        json list = json::array();
        for (const auto& [id, c] : computers_)
            if (std::find(c.accounts.begin(), c.accounts.end(), a->id) != c.accounts.end())
                list.push_back(computer_json(c));
        return ok(list);
    }
    if (!path.starts_with("/api/admin/")) return std::nullopt;
    auto* a = signed_in(req);
    if (!a) return api_error(401, "not signed in");
    if (!a->admin) return api_error(403, "only administrators may do that");
    if (path == "/api/admin/computers" && get) {
        json list = json::array();
        for (const auto& [id, c] : computers_) list.push_back(computer_json(c));
        return ok(list);
    }
    if (auto target = id_path(path, "/api/admin/computers/")) {
        const auto it = computers_.find(std::uint32_t(target->first));
        if (it == computers_.end() || target->first > UINT32_MAX) return api_error(404, "unknown computer");
        auto& c = it->second;
        const auto& action = target->second;
        if (action.empty() && del) return computers_.erase(it), ok();
        if (action == "/rename" && post) {
            c.name = text_of(body, "name");
            return ok();
        }
        if ((action == "/link" || action == "/unlink") && post) {
            const auto user = body.value("user_id", json());
            if (!user.is_number_integer() || !account_by_id(user.get<std::int64_t>()))
                return api_error(404, "unknown user");
            std::erase(c.accounts, user.get<std::int64_t>());
            if (action == "/link") c.accounts.push_back(user.get<std::int64_t>());
            return ok();
        }
        return api_error(405, "method not allowed");
    }
    if (path == "/api/admin/users" && get) {
        json list = json::array();
        for (const auto& [id, u] : accounts_) {
            const auto linked = std::count_if(computers_.begin(), computers_.end(), [&](const auto& c) {
                return std::find(c.second.accounts.begin(), c.second.accounts.end(), id) != c.second.accounts.end();
            });
            list.push_back({{"id", id},
                            {"username", u.username},
                            {"admin", u.admin},
                            {"computers", linked},
                            {"locked_until", u.locked_until > now_s() ? u.locked_until : 0}});
        }
        return ok(list);
    }
    if (path == "/api/admin/users" && post) {
        const auto name = text_of(body, "username"), password = text_of(body, "password");
        if (name.empty() || password.empty()) return api_error(400, "enter a user name and a password");
        if (account_named(name)) return api_error(409, "that name is taken");
        Account fresh;
        fresh.id = next_account_++;
        fresh.username = name;
        fresh.password = password;
        fresh.admin = body.value("admin", json()) == true;
        accounts_[fresh.id] = std::move(fresh);
        return ok();
    }
    if (auto target = id_path(path, "/api/admin/users/")) {
        auto* u = account_by_id(target->first);
        if (!u) return api_error(404, "unknown user");
        const auto& action = target->second;
        if (action.empty() && del) {
            std::erase_if(tokens_, [&](const auto& t) { return t.second == target->first; });
            for (auto& [id, c] : computers_) std::erase(c.accounts, target->first);
            accounts_.erase(target->first);
            return ok();
        }
        if (action == "/password" && post) {
            const auto password = text_of(body, "password");
            if (password.empty()) return api_error(400, "enter a password");
            u->password = password;
            return ok();
        }
        if (action == "/admin" && post) {
            const auto admin = body.value("admin", json());
            if (!admin.is_boolean()) return api_error(400, "admin must be true or false");
            u->admin = admin.get<bool>();
            return ok();
        }
        return api_error(405, "method not allowed");
    }
    return api_error(404, "no such endpoint");
}

std::optional<Response> AppSide::web(const Request& req, const std::string& path, const json& body) {
    if (path == "/releases/latest.json" && req.method() == http::verb::get) {
        json feed = json::object();
        if (options_.release_version) feed["version"] = *options_.release_version;
        feed["published"] = "2027-01-01";
        feed["notes"] = "Test release.";
        json downloads = json::object();
        for (const auto& [platform, address] : options_.downloads)
            downloads[platform] = address ? json(*address) : json(nullptr);
        feed["downloads"] = downloads;
        return ok(feed);
    }
    if (!path.starts_with("/api/notifications") && path != "/api/profile/notification-settings") return std::nullopt;
    auto* a = signed_in(req);
    if (!a) return api_error(401, "not signed in");
    if (path == "/api/notifications" && req.method() == http::verb::get) {
        json items = json::array();
        for (const auto& n : notices_) {
            json item{{"id", n.id}, {"kind", n.kind}, {"title", n.title}, {"body", ""}, {"link", ""},
                      {"created_at", n.created_at}};
            item["read_at"] = n.read_at ? json(*n.read_at) : json(nullptr);
            items.push_back(item);
        }
        return ok({{"items", items}});
    }
    if (path == "/api/notifications/read" && req.method() == http::verb::post) {
        const auto ids = body.value("ids", json::array());
        for (auto& n : notices_)
            for (const auto& id : ids)
                if (id == n.id) n.read_at = now_s();
        return ok();
    }
    if (path == "/api/profile/notification-settings" && req.method() == http::verb::post) {
        a->notify.news = body.value("news", json()) == true;
        a->notify.account = body.value("account", json()) == true;
        return ok({{"news", a->notify.news}, {"account", a->notify.account}});
    }
    return api_error(405, "method not allowed");
}

}  // namespace bv::reg::test_server
