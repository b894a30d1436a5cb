// Reads arbitrary input texts as the exports take them. What reads is a
// JSON array with at least as many items as records, and every record is
// one that the host's decoder takes back.

#include <bv/client/ffi/frame.hpp>
#include <bv/client/session/input.hpp>
#include <bv/net/input_format.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As an export takes its text argument.
    const std::string argument(reinterpret_cast<const char*>(data), size);
    const auto text = *bv::client::ffi::text_argument(argument.c_str());
    auto records = bv::client::parse_input(text);
    if (!records) return 0;
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_array() || json.size() < records->size()) std::abort();
    for (const auto& record : *records) {
        if (record.kind == bv::net::InputKind::Button && record.detail >= bv::net::button_count) std::abort();
        const bv::net::InputRecord one[] = {record};
        auto wire = bv::net::encode_input_batch(one);
        if (!wire) std::abort();
        auto back = bv::net::decode_input_batch(*wire);
        if (!back || back->size() != 1) std::abort();
    }
    return 0;
}
