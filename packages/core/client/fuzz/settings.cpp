// Reads arbitrary settings documents. What reads must be a JSON object
// whose members agree with what was read.

#include <bv/client/host/host_documents.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = bv::client::read_settings(text);
    if (!settings) return 0;
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) std::abort();
    if (const auto* fixed = std::get_if<std::string>(&settings->password)) {
        if (fixed->empty() || json.at("password") != *fixed) std::abort();
    }
    if (settings->token && *settings->token && (**settings->token).empty()) std::abort();
    return 0;
}
