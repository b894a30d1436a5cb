// Classifies arbitrary negotiated protocol names. A name accepted as a
// version must be exactly the name session_alpn_list writes for it.

#include <bv/crypto/tls.hpp>

#include <cstddef>
#include <cstdint>

using namespace bv::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint16_t minimum = data[0];
    ByteView name(data + 1, size - 1);
    auto version = parse_alpn(name, minimum);
    if (version) {
        const std::uint16_t versions[] = {*version};
        auto written = session_alpn_list(versions);
        if (written.size() != 1 || written[0] != bv::base::as_chars(name)) __builtin_trap();
        if (*version < minimum) __builtin_trap();
    } else if (version.error().kind == AlpnFailure::Kind::Missing) {
        __builtin_trap();  // a name was given
    }
    return 0;
}
