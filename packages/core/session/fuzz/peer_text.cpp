// Peer texts arrive as any bytes: cleaning must never crash, must give valid
// UTF-8 without a hidden character, and cleaning twice changes nothing.

#include <bv/base/protobuf.hpp>
#include <bv/session/peer_text.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string clean = bv::session::sanitize_peer_text(text);
    if (!bv::base::utf8_scalar_count(clean)) std::abort();
    if (bv::session::sanitize_peer_text(clean) != clean) std::abort();
    for (char c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    return 0;
}
