#include <bv/app/server/records.hpp>

#include "record_reader.hpp"

#include <algorithm>
#include <charconv>

namespace bv::app {

using detail::Fields;

namespace {

// Each element through `read`; the first failure fails the list.
template <typename Read>
auto read_list(const Json& value, std::string_view what, Read read)
    -> ApiResult<std::vector<typename std::invoke_result_t<Read, const Json&>::value_type>> {
    using T = typename std::invoke_result_t<Read, const Json&>::value_type;
    if (!value.is_array()) return std::unexpected(ApiError::format(std::string(what) + " not a list"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        auto one = read(item);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

}  // namespace

ApiResult<Session> read_session(const Json& value) {
    Fields f(value, "a session");
    Session s{f.text("token"), f.text("username"), f.boolean_or_false("admin")};
    if (const auto& expires = f.member("expires_at"); !expires.is_null() && !detail::integer_of(expires))
        f.fail("with \"expires_at\" not an integer");
    return f.result(std::move(s));
}

ApiResult<SignInAnswer> read_sign_in(const Json& value) {
    if (value.is_object() && value.contains("two_step") && value["two_step"] == true) {
        Fields f(value, "a two-step answer");
        TwoStep t{f.text("challenge"), f.text_or_empty("sent_to")};
        return f.result(std::move(t));
    }
    auto s = read_session(value);
    if (!s) return std::unexpected(s.error());
    return *s;
}

ApiResult<Info> read_info(const Json& value) {
    Fields f(value, "the server information");
    Info i{f.text("root_key"), f.text("name")};
    f.text("version");
    return f.result(std::move(i));
}

ApiResult<BookEntry> read_book_entry(const Json& value) {
    Fields f(value, "a book entry");
    BookEntry e;
    if (const auto& id = f.member("partner_id"); id.is_string()) {
        e.partner_id = without_spaces(id.get<std::string>());
    } else if (id.is_number()) {
        e.partner_id = without_spaces(id.dump());
    } else if (!id.is_null()) {
        f.fail("with \"partner_id\" neither a number nor a text");
    }
    e.name = f.text_or_empty("name");
    e.added_ms = f.truncated_or_zero("added_ms");
    return f.result(std::move(e));
}

ApiResult<std::vector<BookEntry>> read_book(const Json& value) {
    if (!value.is_object()) return std::unexpected(ApiError::format("the book not an object"));
    const auto it = value.find("computers");
    if (it == value.end() || it->is_null()) return std::vector<BookEntry>{};
    return read_list(*it, "the book's computers", read_book_entry);
}

ApiResult<Computer> read_computer(const Json& value) {
    Fields f(value, "a computer");
    Computer c;
    c.partner_id = f.integer("partner_id");
    c.name = f.text("name");
    c.online = f.boolean("online");
    c.last_seen = f.integer("last_seen");
    c.addresses = f.texts("addresses");
    f.integer("port");
    c.os = f.text_or_empty("os");
    f.text_or_none("version");
    if (const auto& accounts = f.member("accounts"); accounts.is_array()) {
        for (const auto& a : accounts) {
            Fields af(a, "a computer's account");
            Account account{af.integer("id"), af.text("username")};
            auto checked = af.result(std::move(account));
            if (!checked) return std::unexpected(std::move(checked.error()));
            c.accounts.push_back(std::move(*checked));
        }
    } else if (!accounts.is_null()) {
        f.fail("with \"accounts\" not a list");
    }
    return f.result(std::move(c));
}

ApiResult<std::vector<Computer>> read_computers(const Json& value) {
    return read_list(value, "the computers", read_computer);
}

ApiResult<User> read_user(const Json& value) {
    Fields f(value, "a user");
    User u;
    u.id = f.integer("id");
    u.username = f.text("username");
    u.admin = f.boolean("admin");
    u.computers = f.integer("computers");
    u.locked_until = f.integer("locked_until");
    return f.result(std::move(u));
}

ApiResult<std::vector<User>> read_users(const Json& value) { return read_list(value, "the users", read_user); }

ApiResult<std::string> read_challenge(const Json& value) {
    Fields f(value, "the reply");
    auto challenge = f.text("challenge");
    return f.result(std::move(challenge));
}

Json book_entry_json(const BookEntry& entry) {
    Json out = Json::object();
    out["partner_id"] = entry.partner_id;
    out["name"] = entry.name;
    out["added_ms"] = entry.added_ms;
    return out;
}

Json partner_id_json(std::string_view partner_id) {
    std::int64_t n = 0;
    const auto* end = partner_id.data() + partner_id.size();
    auto [at, ec] = std::from_chars(partner_id.data(), end, n);
    if (!partner_id.empty() && ec == std::errc() && at == end) return n;
    return std::string(partner_id);
}

}  // namespace bv::app
