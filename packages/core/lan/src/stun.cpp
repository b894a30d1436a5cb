#include <bv/lan/stun.hpp>

#include <algorithm>

namespace bv::lan {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// One address attribute value; nothing when it is too short or of an unknown
// family. With `xor_id` set, port and address are unmasked.
std::optional<SocketAddress> read_address(base::ByteView value, const TransactionId* xor_id) {
    if (value.size() < 4) return std::nullopt;
    std::uint8_t family = value[1];
    auto port = base::get_be<std::uint16_t>(value.subspan(2));
    std::array<std::uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i) mask[i] = std::uint8_t(stun_magic_cookie >> (24 - 8 * i));
    if (xor_id) {
        port ^= std::uint16_t(stun_magic_cookie >> 16);
        std::copy(xor_id->begin(), xor_id->end(), mask.begin() + 4);
    }
    if (family == 0x01) {
        if (value.size() < 8) return std::nullopt;
        address_v4::bytes_type b;
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = value[4 + i] ^ (xor_id ? mask[i] : 0);
        return SocketAddress(address_v4(b), port);
    }
    if (family == 0x02) {
        if (value.size() < 20) return std::nullopt;
        address_v6::bytes_type b;
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = value[4 + i] ^ (xor_id ? mask[i] : 0);
        return SocketAddress(address_v6(b), port);
    }
    return std::nullopt;
}

}  // namespace

bool is_stun(base::ByteView datagram) {
    return datagram.size() >= stun_header_size && datagram[0] <= 63 &&
           base::get_be<std::uint32_t>(datagram.subspan(4)) == stun_magic_cookie;
}

StunHeader stun_header(std::uint16_t type, const TransactionId& id) {
    StunHeader h{};
    h[0] = std::uint8_t(type >> 8);
    h[1] = std::uint8_t(type);
    for (int i = 0; i < 4; ++i) h[4 + i] = std::uint8_t(stun_magic_cookie >> (24 - 8 * i));
    std::copy(id.begin(), id.end(), h.begin() + 8);
    return h;
}

std::uint16_t stun_type(base::ByteView segment) { return base::get_be<std::uint16_t>(segment); }

TransactionId stun_transaction_id(base::ByteView segment) {
    TransactionId id;
    std::copy_n(segment.begin() + 8, id.size(), id.begin());
    return id;
}

std::optional<SocketAddress> decode_mapped_address(base::ByteView segment) {
    if (segment.size() < stun_header_size) return std::nullopt;
    std::size_t length = base::get_be<std::uint16_t>(segment.subspan(2));
    if (length <= 3 || stun_header_size + length > segment.size()) return std::nullopt;
    const std::size_t end = stun_header_size + length;
    const TransactionId id = stun_transaction_id(segment);
    std::optional<SocketAddress> remembered;
    std::size_t offset = stun_header_size;
    while (offset + 4 <= end) {
        auto type = base::get_be<std::uint16_t>(segment.subspan(offset));
        std::size_t value_length = base::get_be<std::uint16_t>(segment.subspan(offset + 2));
        if (offset + 4 + value_length > end) return std::nullopt;
        auto value = segment.subspan(offset + 4, value_length);
        if (type == stun_attr_xor_mapped_address) {
            // The first valid one wins at once; a broken one ends everything.
            return read_address(value, &id);
        }
        if (type == stun_attr_mapped_address) remembered = read_address(value, nullptr);
        offset += 4 + ((value_length + 3) & ~std::size_t(3));
    }
    return remembered;
}

}  // namespace bv::lan
