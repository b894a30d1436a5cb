#include <bv/lan/address.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace bv::lan {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalAddresses, ListsEachInterfaceAddressOnce) {
    auto all = local_addresses();
    EXPECT_NE(std::find(all.begin(), all.end(), ip::make_address("127.0.0.1")), all.end());
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
}

TEST(SocketAddressText, WritesAndReadsBothFamilies) {
    const SocketAddress v4(ip::make_address("192.0.2.1"), 47810);
    const SocketAddress v6(ip::make_address("2001:db8::1"), 9);
    EXPECT_EQ(socket_address_text(v4), "192.0.2.1:47810");
    EXPECT_EQ(socket_address_text(v6), "[2001:db8::1]:9");
    // A scope is written as its number, never as an interface name.
    EXPECT_EQ(socket_address_text(SocketAddress(ip::make_address("fe80::1%1"), 9)), "[fe80::1%1]:9");
    EXPECT_EQ(socket_address_text(SocketAddress(ip::address_v6(ip::make_address_v6("fe80::2").to_bytes(), 7), 9)),
              "[fe80::2%7]:9");
    EXPECT_EQ(parse_socket_address("192.0.2.1:47810"), v4);
    EXPECT_EQ(parse_socket_address("[2001:db8::1]:09"), v6);
    for (const char* bad : {"192.0.2.1", "[2001:db8::1]", "2001:db8::1:9", "192.0.2.1:", "192.0.2.1:-1",
                            "192.0.2.1:123456", "[192.0.2.1]:1", "192.0.2.1:1:2", " 192.0.2.1:1"})
        EXPECT_EQ(parse_socket_address(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace bv::lan
