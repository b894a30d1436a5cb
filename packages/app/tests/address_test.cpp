#include <bv/app/server/address.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace bv::app {
namespace {

TEST(Address, ParsesTheFourForms) {
    const std::pair<const char*, std::optional<ServerHost>> cases[] = {
        {"10.0.0.5:8443", ServerHost{"10.0.0.5", 8443}},
        {"10.0.0.5:0", std::nullopt},
        {"10.0.0.5:70000", std::nullopt},
        {"10.0.0.5:", std::nullopt},
        {"10.0.0.5:8x", std::nullopt},
        {"10.0.0.5", ServerHost{"10.0.0.5", 443}},
        {"  example.org:65535 \n", ServerHost{"example.org", 65535}},
        {"[fe80::1]:9000", ServerHost{"fe80::1", 9000}},
        {"[fe80::1]", ServerHost{"fe80::1", 443}},
        {"[fe80::1]:70000", ServerHost{"fe80::1", 70000}},
        {"fe80::1", ServerHost{"fe80::1", 443}},
        {"[fe80::1]:", ServerHost{"[fe80::1]:", 443}},
        {"[host]:80", ServerHost{"[host]", 80}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"[::1]:99999999999999999999999", ServerHost{"[::1]:99999999999999999999999", 443}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_server(text), want) << text;
}

TEST(Address, TheLinkServiceIsItsHostOnPort443InAnyCase) {
    std::string upper(build::link_host);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(is_link_server(upper + ":443"));
    EXPECT_TRUE(is_link_server(std::string(build::link_host)));
    EXPECT_FALSE(is_link_server(upper + ":8443"));
    EXPECT_FALSE(is_link_server("10.0.0.5"));
    EXPECT_TRUE(is_link_server("LOCALHOST:9000", "localhost", 9000));
}

TEST(Address, PartnerIdsShowInThrees) {
    EXPECT_EQ(show_partner_id(123456789), "123 456 789");
    EXPECT_EQ(show_partner_id(42), "    " "    " " 42");
    EXPECT_EQ(show_partner_id(1234567890), "123 456 7890");
}

}  // namespace
}  // namespace bv::app
