#pragma once
// The one error of the application's server and web calls.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace bv::app {

using Json = nlohmann::ordered_json;

struct ApiError {
    enum class Kind {
        api,           // the server answered with an error, or the call failed: message ready to show
        reply_format,  // a reply that does not have the record's shape
        other,         // any other failure, with its own text (an HTTP protocol error, say)
    };
    Kind kind = Kind::api;
    int status = 0;       // the HTTP status, 0 when no usable HTTP answer came
    std::string message;  // a finished sentence
    std::optional<Json> body;  // the decoded object of an error reply

    static ApiError failed(std::string message) { return {Kind::api, 0, std::move(message), std::nullopt}; }
    static ApiError format(std::string what) {
        return {Kind::reply_format, 0, "The reply does not have the expected form: " + std::move(what) + ".",
                std::nullopt};
    }
    const std::string& display() const { return message; }
};

template <typename T>
using ApiResult = std::expected<T, ApiError>;

}  // namespace bv::app
