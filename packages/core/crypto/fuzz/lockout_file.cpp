// Parses arbitrary "lockout.txt" content. What parses must survive writing
// it back: the written form holds the same non-empty records and is a fixed
// point.

#include <bv/crypto/lockout.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto records = bv::crypto::parse_lockout_store(text);
    if (!records) return 0;
    std::erase_if(*records, [](const auto& entry) { return entry.second.empty(); });
    const auto written = bv::crypto::format_lockout_store(*records);
    auto again = bv::crypto::parse_lockout_store(written);
    if (!again || *again != *records || bv::crypto::format_lockout_store(*again) != written) std::abort();
    return 0;
}
