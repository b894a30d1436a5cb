#include <bv/lan/candidate_lines.hpp>

#include "support/stun_peers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv::lan {
namespace {

using testing::addr;
namespace ip = boost::asio::ip;

IpAddress ipa(const char* text) { return ip::make_address(text); }

TEST(FormatCandidates, SkipsUnusableLocalAddressesAndAddsTheReflexiveOne) {
    const std::vector<IpAddress> local{ipa("127.0.0.1"),   ipa("0.0.0.0"),   ipa("224.0.0.1"), ipa("239.1.1.1"),
                                       ipa("::"),          ipa("::1"),       ipa("ff02::1"),   ipa("fe80::1"),
                                       ipa("febf::1"),     ipa("192.168.1.5"), ipa("2001:db8::5"), ipa("10.0.0.2")};
    auto lines = format_candidates(local, 47810, addr("203.0.113.7", 50123));
    const std::vector<std::string> expected{"host 192.168.1.5:47810", "host [2001:db8::5]:47810", "host 10.0.0.2:47810",
                                            "srflx 203.0.113.7:50123"};
    EXPECT_EQ(lines, expected);
}

TEST(FormatCandidates, LimitsAndReflexiveRules) {
    std::vector<IpAddress> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(ipa(("10.0.0." + std::to_string(i)).c_str()));
    auto many = format_candidates(twenty, 1, std::nullopt);
    ASSERT_EQ(many.size(), 15u);
    EXPECT_EQ(many.back(), "host 10.0.0.15:1");

    // A mapped IP among the local ones (even an unusable one) adds nothing.
    EXPECT_EQ(format_candidates(twenty, 1, addr("10.0.0.20", 999)).size(), 15u);
    const std::vector<IpAddress> loop{ipa("127.0.0.1")};
    EXPECT_TRUE(format_candidates(loop, 1, addr("127.0.0.1", 5)).empty());
    // No usable local address: only the reflexive line.
    EXPECT_EQ(format_candidates(loop, 1, addr("203.0.113.1", 5)), std::vector<std::string>{"srflx 203.0.113.1:5"});

    // A hard side keeps 15 address lines and marks itself; the srflx line is cut.
    auto full = format_candidates(twenty, 1, addr("203.0.113.1", 5));
    ASSERT_EQ(full.size(), 16u);
    auto hard = mark_nat_hard(full);
    ASSERT_EQ(hard.size(), 16u);
    EXPECT_EQ(hard[14], "host 10.0.0.15:1");
    EXPECT_EQ(hard[15], "nat hard");
    EXPECT_TRUE(has_nat_hard(hard));
    EXPECT_FALSE(has_nat_hard(full));
}

TEST(ParseCandidates, TakesUsableDistinctAddressesInOrder) {
    const std::vector<std::string> lines{"host 192.168.1.5:47810", "srflx 203.0.113.7:47810", "host 192.168.1.5:47810",
                                         "srflx [2001:db8::9]:5", "host [2001:db8::9]:5"};
    auto got = parse_candidates(lines);
    const std::vector<Candidate> expected{{CandidateKind::Host, addr("192.168.1.5", 47810)},
                                          {CandidateKind::Srflx, addr("203.0.113.7", 47810)},
                                          {CandidateKind::Srflx, addr("2001:db8::9", 5)}};
    EXPECT_EQ(got, expected);
}

TEST(ParseCandidates, SkipsLinesThatDoNotParseOrNameUnusableAddresses) {
    const char* refused[] = {
        "relay 192.168.1.5:47810",   "host 192.168.1.5:0",     "host 127.0.0.1:47810",  "srflx [::1]:47810",
        "host  192.168.1.5:47810",   "nat hard",               "host",                  "host192.168.1.5:1",
        "host 192.168.1.5:47810 ",   "host 192.168.1.5",       "host 0.0.0.0:1",        "host 224.0.0.1:1",
        "host 239.255.255.255:1",    "host 255.255.255.255:1", "host [::]:1",           "host [ff02::1]:1",
        "host 2001:db8::1:80",       "host [2001:db8::1]80",   "host 192.168.1.5:65536", "host 192.168.1.5:+80",
        "host 192.168.01.5:80",      "host [::ffff:127.0.0.1]:80", "Host 192.168.1.5:80",  "host example.com:80",
        "host [fe80::1%1]:80",       "",
    };
    for (const char* line : refused) EXPECT_TRUE(parse_candidates(std::vector<std::string>{line}).empty()) << line;
}

TEST(ParseCandidates, OnlyTheFirstSixteenLinesCount) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 20; ++i) lines.push_back("host 10.0.1." + std::to_string(i) + ":9");
    auto got = parse_candidates(lines);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got.back().address, addr("10.0.1.16", 9));
}

TEST(ParseCandidates, ReadsWhatFormatWrites) {
    const std::vector<IpAddress> local{ipa("192.168.7.7"), ipa("2001:db8:1::7")};
    auto lines = format_candidates(local, 60000, addr("198.51.100.1", 61000));
    auto got = parse_candidates(lines);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].address, addr("2001:db8:1::7", 60000));
    EXPECT_EQ(got[2].kind, CandidateKind::Srflx);
}

}  // namespace
}  // namespace bv::lan
