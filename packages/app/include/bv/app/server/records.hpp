#pragma once
// The records of the registration server's replies, each read from a
// decoded JSON value. A required value that is missing or of another type
// fails the read with a reply-format error.

#include <bv/app/server/api_error.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace bv::app {

struct Session {  // signed in
    std::string token;
    std::string username;
    bool admin = false;
    friend bool operator==(const Session&, const Session&) = default;
};

struct TwoStep {  // the server sent a code
    std::string challenge;
    std::string sent_to;
    friend bool operator==(const TwoStep&, const TwoStep&) = default;
};

// The answer of sign-in and sign-up: TwoStep when "two_step" is true.
using SignInAnswer = std::variant<Session, TwoStep>;

struct Info {
    std::string root_key;
    std::string name;
};

struct BookEntry {
    std::string partner_id;  // a number or text, spaces removed
    std::string name;
    std::int64_t added_ms = 0;
    friend bool operator==(const BookEntry&, const BookEntry&) = default;
};

struct Account {
    std::int64_t id = 0;
    std::string username;
    friend bool operator==(const Account&, const Account&) = default;
};

struct Computer {
    std::int64_t partner_id = 0;
    std::string name;
    bool online = false;
    std::int64_t last_seen = 0;  // seconds since 1970, 0 = never
    std::vector<std::string> addresses;
    std::string os;
    std::vector<Account> accounts;  // the accounts it is linked to
};

struct User {
    std::int64_t id = 0;
    std::string username;
    bool admin = false;
    std::int64_t computers = 0;
    std::int64_t locked_until = 0;  // 0 when not locked
};

ApiResult<Session> read_session(const Json& value);
ApiResult<SignInAnswer> read_sign_in(const Json& value);
ApiResult<Info> read_info(const Json& value);
ApiResult<BookEntry> read_book_entry(const Json& value);
// The "computers" of a book reply, empty when absent or null.
ApiResult<std::vector<BookEntry>> read_book(const Json& value);
ApiResult<Computer> read_computer(const Json& value);
ApiResult<std::vector<Computer>> read_computers(const Json& value);  // a JSON array
ApiResult<User> read_user(const Json& value);
ApiResult<std::vector<User>> read_users(const Json& value);  // a JSON array
// The "challenge" of a forgot-password reply.
ApiResult<std::string> read_challenge(const Json& value);

// {"partner_id", "name", "added_ms"}: how the book writes an entry back.
Json book_entry_json(const BookEntry& entry);
// "partner_id" of a book request: an integer when the text is one, else the text.
Json partner_id_json(std::string_view partner_id);

}  // namespace bv::app
