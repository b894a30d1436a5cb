// Plaintext from the peer of a TCP session before it opens, cut into items
// the way the handshake driver reads it. The first byte picks how the rest
// arrives (in one piece or in reads of 1 to 255 bytes), so items split
// across reads are covered too. Nothing may crash, and once an item is a
// fault the driver stops reading, as it would.

#include <bv/net/mux.hpp>
#include <bv/session/tcp_transport.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] == 0 ? size : data[0];
    bv::net::MuxDecoder decoder;
    auto receiver = bv::net::new_mux_receiver();
    for (std::size_t offset = 1; offset < size; offset += step) {
        decoder.append({data + offset, std::min(step, size - offset)});
        for (;;) {
            auto item = bv::session::receive_handshake_tcp(decoder, receiver);
            if (std::holds_alternative<bv::session::HandshakeFault>(item)) return 0;
            if (std::holds_alternative<bv::session::NeedMoreBytes>(item)) break;
            if (auto* ping = std::get_if<bv::net::MuxPing>(&item); ping && ping->payload.size() > 64) std::abort();
        }
    }
    return 0;
}
