// Reads arbitrary host configurations. What reads must be a JSON object
// whose members agree with what was read.

#include <bv/client/host/host_documents.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = bv::client::read_host_config(text);
    if (!config) {
        if (config.error().text.empty()) std::abort();
        return 0;
    }
    // A read document is valid JSON; the plain parser keeps the last of
    // repeated unknown members, which the reader skipped anyway.
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.at("dir") != config->dir) std::abort();
    if (json.contains("port") && !json["port"].is_null() && json["port"] != config->port.value_or(0)) std::abort();
    if (config->allow != json.value("allow", true)) std::abort();
    return 0;
}
