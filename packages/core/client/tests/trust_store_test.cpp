#include <bv/client/host/trust_store.hpp>

#include <bv/base/bytes.hpp>

#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

namespace bv::client {
namespace {

using testing::read_text;
using testing::ScratchFolder;
using testing::write_text;

ControllerKey key_of(std::uint8_t byte) {
    ControllerKey key;
    key.fill(byte);
    return key;
}
std::string hex_of(std::uint8_t byte) { return base::to_hex(key_of(byte)); }

TEST(ParseControllers, Lines) {
    std::string upper = hex_of(0xab);
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        std::optional<ControllerSets> sets;
        std::string error;
    };
    const Case cases[] = {
        {"", ControllerSets{}, ""},
        {"known " + hex_of(1) + "\nrefused " + hex_of(2) + "\n", ControllerSets{{key_of(1)}, {key_of(2)}}, ""},
        {"known " + upper + "\r\n", ControllerSets{{key_of(0xab)}, {}}, ""},
        {"\n   \n\t known " + hex_of(1) + " \u3000\nknown " + hex_of(1) + "\nrefused " + hex_of(1),
         ControllerSets{{key_of(1)}, {key_of(1)}}, ""},
        {"\n\nKnown " + hex_of(1) + "\n", std::nullopt, "f: line 3 unreadable"},
        {"known  " + hex_of(1) + "\n", std::nullopt, "f: line 1 unreadable"},
        {"known " + hex_of(1).substr(1) + "\n", std::nullopt, "f: line 1 unreadable"},
        {"known " + hex_of(1) + "\nknown\n", std::nullopt, "f: line 2 unreadable"},
        {"trusted " + hex_of(1), std::nullopt, "f: line 1 unreadable"},
        {"known " + hex_of(1) + "0", std::nullopt, "f: line 1 unreadable"},
        {"known \xff", std::nullopt, "f: not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_controllers(c.text, "f");
        if (c.sets) {
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text;
            EXPECT_EQ(*parsed, *c.sets) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error().text, c.error);
        }
    }
}

TEST(FormatControllers, KnownThenRefusedInKeyOrder) {
    ControllerSets sets{{key_of(9), key_of(1)}, {key_of(0xff), key_of(3)}};
    EXPECT_EQ(format_controllers(sets), "known " + hex_of(1) + "\nknown " + hex_of(9) + "\nrefused " + hex_of(3) +
                                            "\nrefused " + hex_of(0xff) + "\n");
}

TEST(TrustStore, AMissingFileGivesAnEmptyStoreAndIsNotCreated) {
    ScratchFolder scratch;
    const auto path = scratch.path() / "controllers.txt";
    auto store = read_lines_file(path);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE((*store)->is_known(key_of(1)));
    EXPECT_FALSE((*store)->is_refused(key_of(1)));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TrustStore, KeysSurviveARestart) {
    ScratchFolder scratch;
    const auto path = scratch.path() / "controllers.txt";
    write_text(path, "refused " + hex_of(2) + "\n");
    {
        auto store = read_lines_file(path);
        ASSERT_TRUE(store.has_value());
        EXPECT_TRUE((*store)->is_refused(key_of(2)));
        (*store)->remember(key_of(5));
        (*store)->remember(key_of(5));
        EXPECT_TRUE((*store)->is_known(key_of(5)));
        EXPECT_FALSE((*store)->is_refused(key_of(5)));
    }
    EXPECT_EQ(read_text(path), "known " + hex_of(5) + "\nrefused " + hex_of(2) + "\n");
    auto again = read_lines_file(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE((*again)->is_known(key_of(5)));
    EXPECT_TRUE((*again)->is_refused(key_of(2)));
    EXPECT_FALSE((*again)->is_known(key_of(2)));
}

TEST(TrustStore, AnUnreadableLineStopsTheLoad) {
    ScratchFolder scratch;
    const auto path = scratch.path() / "controllers.txt";
    write_text(path, "known " + hex_of(1) + "\nKNOWN " + hex_of(2) + "\n");
    auto store = read_lines_file(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().text, path.string() + ": line 2 unreadable");
    EXPECT_EQ(store.error().code, std::errc::invalid_argument);
}

TEST(FingerprintText, GroupsOfEight) {
    EXPECT_EQ(fingerprint_text(key_of(0)),
              "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000");
    ControllerKey counting;
    for (std::size_t i = 0; i < 32; ++i) counting[i] = std::uint8_t(i);
    EXPECT_EQ(fingerprint_text(counting),
              "00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f");
    EXPECT_EQ(parse_hex_id(base::to_hex(counting)), counting);
}

}  // namespace
}  // namespace bv::client
