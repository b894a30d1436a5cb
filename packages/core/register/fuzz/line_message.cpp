/*
 * Feeds raw fuzzer bytes to parse_line_message and drops the result, so only crashes count.
 */
#include <bv/register/line.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)bv::reg::parse_line_message(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
