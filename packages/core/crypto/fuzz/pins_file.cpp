// Parses arbitrary "pins.txt" content. What parses must survive writing it
// back: the written form parses to the same pins and is a fixed point.

#include <bv/crypto/pin_store.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto pins = bv::crypto::parse_pins(text);
    if (!pins) {
        if (pins.error().kind() != bv::crypto::PinError::Kind::Unreadable) std::abort();
        return 0;
    }
    const auto written = bv::crypto::format_pins(*pins);
    auto again = bv::crypto::parse_pins(written);
    if (!again || *again != *pins || bv::crypto::format_pins(*again) != written) std::abort();
    return 0;
}
