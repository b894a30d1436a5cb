// Parses arbitrary "key value" line files. Every entry must come from a
// line of the text: its key has no space or line feed and its value is
// trimmed.

#include <bv/register/identifiers.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bv::reg::KeyLines lines;
    bv::reg::parse_key_lines(text, lines);
    for (const auto& [key, value] : lines) {
        if (key.find_first_of(" \n") != std::string::npos || value.find('\n') != std::string::npos) std::abort();
        if (bv::reg::trim_white_space(value) != value) std::abort();
        if (text.find(key + " ") == std::string_view::npos) std::abort();
    }
    return 0;
}
