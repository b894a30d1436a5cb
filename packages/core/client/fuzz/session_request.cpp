// Reads arbitrary session requests as the exports take them. What reads
// must be a JSON object or array whose values agree with the record.

#include <bv/client/ffi/frame.hpp>
#include <bv/client/session/request.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As an export takes its text argument.
    const std::string argument(reinterpret_cast<const char*>(data), size);
    const auto text = *bv::client::ffi::text_argument(argument.c_str());
    auto request = bv::client::read_session_request(text);
    if (!request) return 0;
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) std::abort();
    if (json.is_object()) {
        if (json.at("target") != request->target || json.at("dir") != request->dir) std::abort();
        auto video = json.find("video");
        if (video != json.end() && video->is_boolean() && request->video != video->get<bool>()) std::abort();
    } else if (!json.is_array() || json.size() < 6 || json.size() > 10 || json[0] != request->target ||
               json[5] != request->dir) {
        std::abort();
    }
    return 0;
}
