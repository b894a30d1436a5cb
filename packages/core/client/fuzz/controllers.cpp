// Parses arbitrary "controllers.txt" content. What parses must survive
// writing it back: the written form parses to the same sets and is a
// fixed point.

#include <bv/client/host/trust_store.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sets = bv::client::parse_controllers(text, "controllers.txt");
    if (!sets) {
        if (!sets.error().text.starts_with("controllers.txt: ")) std::abort();
        return 0;
    }
    const auto written = bv::client::format_controllers(*sets);
    auto again = bv::client::parse_controllers(written, "controllers.txt");
    if (!again || *again != *sets || bv::client::format_controllers(*again) != written) std::abort();
    return 0;
}
