#pragma once
// The HTTP request and reply types of the test registration server and its
// reply helpers, shared by its parts.

#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace bv::reg::test_server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline Response reply(unsigned status, std::string body, std::string type = "application/json") {
    Response r{boost::beast::http::status(status), 11};
    r.set(boost::beast::http::field::content_type, type);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

inline Response api_error(unsigned status, const std::string& text) {
    return reply(status, nlohmann::json{{"error", text}}.dump());
}

}  // namespace bv::reg::test_server
