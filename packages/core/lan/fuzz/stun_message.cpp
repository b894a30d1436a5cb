// Received STUN datagrams: classification, header fields and the mapped
// address of a Binding Success Response.
#include <bv/lan/stun.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bv::base::ByteView datagram(data, size);
    if (!bv::lan::is_stun(datagram)) return 0;
    (void)bv::lan::stun_type(datagram);
    (void)bv::lan::stun_transaction_id(datagram);
    auto mapped = bv::lan::decode_mapped_address(datagram);
    if (mapped && !mapped->address().is_v4() && !mapped->address().is_v6()) __builtin_trap();
    return 0;
}
