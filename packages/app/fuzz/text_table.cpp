// A language's text table, and lookups with parameters in it.
#include <bv/app/texts.hpp>

// Serves the input as the "de" table and a fixed table for other paths, then looks up two keys.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)bv::app::language_for_locale(bytes);
    bv::app::Texts texts;
    texts.load("de", [&](const std::string& path) -> std::optional<std::string> {
        if (path.ends_with("/de.json")) return bytes;
        return R"({"k": "{address} {why}"})";
    });
    // The address value is itself "{why}", so inserted text looks like another parameter.
    for (const auto& key : {"k", "api.timeout"}) (void)texts.t(key, {{"address", "{why}"}, {"why", "x"}});
    return 0;
}
