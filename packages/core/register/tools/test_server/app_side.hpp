#pragma once
// The application's side of the test registration server: accounts with
// bearer tokens and an optional two-step mode, the address book, the
// computers linked to a user, administration, and a web-API mode with
// notifications and the release feed. All state is in memory.

#include "replies.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bv::reg::test_server {

struct AppOptions {
    bool link_mode = false;   // user names are e-mail addresses
    bool two_step = false;    // sign-in and sign-up answer with a code challenge
    std::chrono::milliseconds code_lifetime{10 * 60 * 1000};
    int code_tries = 3;
    bool book_missing = false;  // the book's paths answer 404
    bool web = false;           // the web API and the release feed
    bool log_requests = false;  // one "request {json}" line per request on stdout
    std::optional<std::string> release_version;
    std::map<std::string, std::optional<std::string>> downloads;  // platform -> address
    struct Seed {
        std::string name, password;
        bool admin = false;
    };
    std::vector<Seed> users;
    std::vector<std::pair<std::string, std::string>> notices;  // kind, title
    std::vector<std::pair<std::uint32_t, std::string>> computers;  // partner id, name
};

class AppSide {
public:
    explicit AppSide(AppOptions options);

    // The reply for an application path, or none for the paths it does not serve.
    std::optional<Response> serve(const Request& req);
    // The line "request {...}" when requests are logged.
    void log(const Request& req) const;

    // A host said hello: its record as the lists show it.
    void computer_said_hello(std::uint32_t partner, const nlohmann::json& hello, bool online);
    // An assign with a signed-in account's token links the computer to it;
    // false when the token names no account.
    bool assign(std::uint32_t partner, const std::string& token);

private:
    struct Account {
        std::int64_t id = 0;
        std::string username, password;
        bool admin = false;
        int failures = 0;
        std::uint64_t locked_until = 0;
        std::vector<nlohmann::json> book;
        struct {
            bool news = true, account = true;
        } notify;
    };
    struct Computer {
        std::uint32_t partner_id = 0;
        std::string name, os, version;
        std::vector<std::string> addresses;
        std::uint64_t port = 47810;
        std::uint64_t last_seen = 0;
        bool online = false;
        std::vector<std::int64_t> accounts;
    };
    struct Challenge {
        std::int64_t account = 0;
        std::string code;
        std::chrono::steady_clock::time_point expires;
        int tries_left = 0;
        bool reset = false;  // a password reset, not a sign-in
    };

    Account* signed_in(const Request& req);
    Account* account_named(const std::string& name);
    Account* account_by_id(std::int64_t id);
    std::string new_challenge(std::int64_t account, bool reset);
    Response session_reply(Account& a);
    nlohmann::json computer_json(const Computer& c) const;

    std::optional<Response> accounts(const Request& req, const std::string& path, const nlohmann::json& body);
    std::optional<Response> book(const Request& req, const std::string& path, const nlohmann::json& body);
    std::optional<Response> admin(const Request& req, const std::string& path, const nlohmann::json& body);
    std::optional<Response> web(const Request& req, const std::string& path, const nlohmann::json& body);

    AppOptions options_;
    std::map<std::int64_t, Account> accounts_;
    std::int64_t next_account_ = 1;
    std::map<std::string, std::int64_t> tokens_;
    std::map<std::string, Challenge> challenges_;
    std::map<std::uint32_t, Computer> computers_;
    struct NoticeRecord {
        std::int64_t id;
        std::string kind, title;
        std::uint64_t created_at;
        std::optional<std::uint64_t> read_at;
    };
    std::vector<NoticeRecord> notices_;
};

}  // namespace bv::reg::test_server
