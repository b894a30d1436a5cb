/*
 * Checks the STUN wire functions on bytes in memory, with no socket or server involved. Helpers
 * from the test support build well-formed messages, and single cases then damage a length, a
 * family or a cookie byte to find the border between accepted and refused input. One message is
 * encoded by hand, so that a mistake shared by the helpers and the decoder would still show.
 */
#include <bv/lan/stun.hpp>

#include "support/stun_peers.hpp"

#include <gtest/gtest.h>

namespace bv::lan {
namespace {

using namespace testing;
namespace ip = boost::asio::ip;

SocketAddress v4(const char* ip, std::uint16_t port) { return {ip::make_address(ip), port}; }

TEST(StunHeader, IsTypeZeroLengthCookieAndId) {
    auto id = make_id(0xA0);
    auto h = stun_header(stun_binding_indication, id);
    // Read in order: type 0011, length 0000, cookie 2112a442, then the 12 id bytes, which count up
    // from a0 to ab.
    EXPECT_EQ(base::to_hex(h), "001100002112a442a0a1a2a3a4a5a6a7a8a9aaab");
    EXPECT_TRUE(is_stun(h));
    EXPECT_EQ(stun_type(h), stun_binding_indication);
    EXPECT_EQ(stun_transaction_id(h), id);
}

TEST(IsStun, ClassifiesByLengthTopBitsAndCookie) {
    struct Case {
        const char* name;
        base::Bytes datagram;
        bool stun;
    };
    // Type 0x0001 already starts with a zero byte, so header(0) is an intact header. The top two
    // bits of the first byte must be clear: 63 is 0x3F and passes, 64 is 0x40 and does not.
    auto header = [](std::uint8_t first) {
        auto h = stun_header(0x0001, make_id(1));
        base::Bytes b(h.begin(), h.end());
        b[0] = first;
        return b;
    };
    // One byte less than the 20 of a STUN header.
    auto short19 = header(0);
    short19.pop_back();
    auto no_cookie = header(0);
    // Bytes 4 to 7 hold the cookie; this flips the lowest bit of its last byte, 0x42 to 0x43.
    no_cookie[7] ^= 1;
    const Case cases[] = {
        {"19 bytes with the cookie", short19, false},
        {"first byte 64", header(64), false},
        {"first byte 0xC0 (QUIC long header)", header(0xC0), false},
        {"first byte 0", header(0), true},
        {"first byte 63", header(63), true},
        {"cookie broken", no_cookie, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_stun(c.datagram), c.stun) << c.name;
}

TEST(DecodeMappedAddress, AttributesAsAccepted) {
    const auto id = make_id(0x10);
    const auto a = v4("203.0.113.7", 47810);
    const auto b = v4("198.51.100.2", 1234);
    const SocketAddress v6(ip::make_address("2001:db8::1:2"), 50000);
    base::Bytes broken_family = xor_mapped_value(a, id);
    // Byte 1 of the value is the address family, 1 for IPv4 and 2 for IPv6, so 3 is neither.
    broken_family[1] = 3;
    base::Bytes short_v4 = mapped_value(a);
    // A full IPv4 value has 8 bytes: one reserved, the family, two of port and four of address. An
    // IPv6 value has 20, so 19 below is also one short.
    short_v4.resize(7);
    base::Bytes short_v6 = xor_mapped_value(v6, id);
    short_v6.resize(19);
    struct Case {
        const char* name;
        base::Bytes message;
        std::optional<SocketAddress> expected;
    };
    // Attribute 0x0020 is the XOR form of the address, 0x0001 the plain one, and 0x8022 carries
    // text the decoder has to step over. "coturn" has 6 bytes and is padded to 8, so the attribute
    // after it starts at 20 + 4 + 8 = 32; a walk that ignored the padding would land at 30 and
    // miss the address.
    const Case cases[] = {
        {"xor v4", stun_message(stun_binding_success, id, {{0x0020, xor_mapped_value(a, id)}}), a},
        {"xor v6 masks with the transaction id", stun_message(stun_binding_success, id, {{0x0020, xor_mapped_value(v6, id)}}), v6},
        {"mapped only", stun_message(stun_binding_success, id, {{0x0001, mapped_value(b)}}), b},
        {"mapped v6", stun_message(stun_binding_success, id, {{0x0001, mapped_value(v6)}}), v6},
        {"both: xor wins though mapped comes first",
         stun_message(stun_binding_success, id, {{0x0001, mapped_value(b)}, {0x0020, xor_mapped_value(a, id)}}), a},
        {"other attributes skipped with padding",
         stun_message(stun_binding_success, id, {{0x8022, base::to_bytes("coturn")}, {0x0001, mapped_value(b)}}), b},
        {"the last mapped address counts",
         stun_message(stun_binding_success, id, {{0x0001, mapped_value(a)}, {0x0001, mapped_value(b)}}), b},
        {"an invalid mapped address forgets the one before",
         stun_message(stun_binding_success, id, {{0x0001, mapped_value(a)}, {0x0001, short_v4}}), std::nullopt},
        {"broken xor family stops the walk",
         stun_message(stun_binding_success, id, {{0x0001, mapped_value(b)}, {0x0020, broken_family}}), std::nullopt},
        {"xor v6 too short", stun_message(stun_binding_success, id, {{0x0020, short_v6}}), std::nullopt},
        {"xor value under 4 bytes", stun_message(stun_binding_success, id, {{0x0020, {0, 1, 0}}}), std::nullopt},
        {"first attribute claims more than the message",
         [&] {
             auto m = stun_message(stun_binding_success, id, {{0x0020, xor_mapped_value(a, id)}});
             // Bytes 22 and 23 are the length of the first attribute. It now claims 64 bytes
             // although only 8 follow.
             m[22] = 0;
             m[23] = 64;
             return m;
         }(),
         std::nullopt},
        {"length 3 or less", stun_message(stun_binding_success, id, {{0x0001, mapped_value(b)}}, 3), std::nullopt},
        {"length beyond the datagram", stun_message(stun_binding_success, id, {{0x0001, mapped_value(b)}}, 100),
         std::nullopt},
        {"bare header", stun_message(stun_binding_success, id, {}), std::nullopt},
        {"no address attribute", stun_message(stun_binding_success, id, {{0x8022, base::to_bytes("abcd")}}),
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_mapped_address(c.message), c.expected) << c.name;
}

TEST(DecodeMappedAddress, XorFormOfIpv4ByHand) {
    // Port 47810 = 0xBAC2 -> 0xBAC2 ^ 0x2112 = 0x9BD0; 203.0.113.7 ^ 21.12.a4.42.
    const auto id = make_id(0);
    // The address bytes are masked with the cookie 21 12 A4 42 and come out as EA 12 D5 45. For
    // IPv4 the transaction id plays no part in the mask.
    base::Bytes value{0x00, 0x01, 0x9B, 0xD0, 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 7 ^ 0x42};
    auto m = stun_message(stun_binding_success, id, {{0x0020, value}});
    EXPECT_EQ(decode_mapped_address(m), v4("203.0.113.7", 47810));
}

TEST(CanonicalAddress, UnmapsIpv4MappedIpv6) {
    // Both spellings mean the same IPv4 host, and a comparison of addresses would otherwise treat
    // them as different. The port is kept, and a genuine IPv6 address passes through unchanged.
    EXPECT_EQ(canonical_address(SocketAddress(ip::make_address("::ffff:10.1.2.3"), 9)), v4("10.1.2.3", 9));
    EXPECT_EQ(canonical_address(ip::make_address("2001:db8::1")), ip::make_address("2001:db8::1"));
}

}  // namespace
}  // namespace bv::lan
