/*
 * Checks the DER reader and writer against fixed hex vectors. The helpers read and read_uint turn
 * a result into text, so that content, leftover bytes and errors can share one table column.
 * Reading is tested first, then writing, with a round trip joining the two; the last tests cover
 * object identifier arcs of up to 128 bits. Each test builds its own buffers, so their order does
 * not matter.
 */
#include <bv/crypto/constants.hpp>
#include <bv/crypto/der.hpp>

#include <gtest/gtest.h>

using namespace bv::crypto;
using bv::base::from_hex;
using bv::base::to_hex;

namespace {

Bytes hex(std::string_view h) { return from_hex(h).value(); }

// "ok:<content hex>:<rest hex>" or the error's debug form.
std::string read(std::string_view input_hex, std::uint8_t tag = 0x04) {
    // Held in a variable because cursor and the returned content are views into it and are printed
    // below.
    Bytes input = hex(input_hex);
    ByteView cursor = input;
    auto content = read_der(cursor, tag);
    if (!content) return content.error().debug();
    // Printing what is left of the cursor shows that it moved past exactly one element: 0401ff05
    // gives ok:ff:05.
    return "ok:" + to_hex(*content) + ":" + to_hex(cursor);
}

std::string read_uint(std::string_view input_hex) {
    Bytes input = hex(input_hex);
    ByteView cursor = input;
    auto value = read_der_uint(cursor);
    if (!value) return value.error().debug();
    return std::to_string(*value);
}

}  // namespace

TEST(Der, ReadLengths) {
    const std::string der = "Malformed(\"DER\")";
    // 256 hex digits are 128 bytes, the smallest content that needs a long-form length, 81 80.
    const std::string content128(256, 'a');
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"0400", "ok::"},
        {"0401ff05", "ok:ff:05"},
        {"047f" + std::string(254, 'b'), "ok:" + std::string(254, 'b') + ":"},
        {"04817f" + std::string(254, 'b'), der},  // 127 must use the short form
        {"048180" + content128, "ok:" + content128 + ":"},
        {"04820080" + content128, der},  // leading zero length byte
        {"0482010000", der},             // 256 bytes announced, 1 present
        {"04850000000001ff", der},       // more than four length bytes
        {"048401000000ff", der},         // four length bytes, content missing
        {"0480", der},                   // indefinite length
        {"0480ff0000", der},
        {"048100", der},
        {"0481", der},  // length bytes missing
        {"0402ff", der},  // content shorter than announced
        {"04", der},      // one-byte input
        {"", der},
        {"0500", der},  // wrong tag
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

TEST(Der, ReadFourByteLength) {
    // The length 00 01 00 00 is 65536 with a needless zero in front; the shortest form has three
    // bytes, as in the next input.
    Bytes input = {0x04, 0x84, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(read(to_hex(input)), "Malformed(\"DER\")");  // leading zero
    input = {0x04, 0x83, 0x01, 0x00, 0x00};
    input.resize(input.size() + 0x10000, 0xAB);
    // Taken after the resize, which may move the storage that a view points to.
    ByteView cursor = input;
    auto content = read_der(cursor, 0x04);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), 0x10000u);
    EXPECT_TRUE(cursor.empty());
}

TEST(Der, ReadComparesTheWholeTagByte) {
    // The constructed bit is 0x20: 30 and 10 differ only in it, and so do A0 and 80, so a reader
    // that compared just the tag number would accept the refused inputs.
    EXPECT_EQ(read("3000", 0x30), "ok::");
    EXPECT_EQ(read("1000", 0x30), "Malformed(\"DER\")");  // SEQUENCE without the constructed bit
    EXPECT_EQ(read("a000", 0x80), "Malformed(\"DER\")");
}

TEST(Der, ReadUnsignedIntegers) {
    // Bad integer content has its own text, while a wrong tag or missing bytes keep read_der's.
    // Nine content bytes are fine when the first is a sign byte: 00 and eight FF is the largest
    // 64-bit value, but nine significant bytes are refused.
    const std::string bad = "Malformed(\"DER INTEGER\")";
    struct Case {
        const char* input;
        std::string expected;
    };
    const Case cases[] = {
        {"020100", "0"},
        {"02017f", "127"},
        {"02020080", "128"},
        {"0202007f", bad},
        {"020180", bad},
        {"0202ff7f", bad},
        {"020900ffffffffffffffff", "18446744073709551615"},
        {"02080102030405060708", "72623859790382856"},
        {"0209010203040506070809", bad},  // nine significant bytes
        {"020a0000ffffffffffffffff", bad},
        {"0200", bad},
        {"0300", "Malformed(\"DER\")"},
        {"0202ff", "Malformed(\"DER\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_uint(c.input), c.expected) << c.input;
}

TEST(Der, WriteLengths) {
    EXPECT_EQ(to_hex(write_der(0x04, {})), "0400");
    // Only the header is compared: two hex digits for the tag, the rest for the length. The sizes
    // sit at the steps where the header grows, 127 to 128 and 255 to 256.
    EXPECT_EQ(to_hex(write_der(0x04, Bytes(127, 0))).substr(0, 4), "047f");
    EXPECT_EQ(to_hex(write_der(0x04, Bytes(128, 0))).substr(0, 6), "048180");
    EXPECT_EQ(to_hex(write_der(0x04, Bytes(255, 0))).substr(0, 6), "0481ff");
    EXPECT_EQ(to_hex(write_der(0x04, Bytes(256, 0))).substr(0, 8), "04820100");
    EXPECT_EQ(to_hex(write_der(0x04, Bytes(0x10000, 0))).substr(0, 10), "0483010000");
}

TEST(Der, WrittenElementsReadBack) {
    for (std::size_t size : {0, 1, 127, 128, 255, 256, 65535, 65536}) {
        Bytes content(size, 0x5A);
        Bytes der = write_der(0x30, content);
        // A byte after the element shows that reading stops at its end; exactly this one must
        // remain.
        der.push_back(0x99);
        ByteView cursor = der;
        auto back = read_der(cursor, 0x30);
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(back->size(), size);
        EXPECT_EQ(cursor.size(), 1u);
    }
    // These values lie around the points where a byte or a sign byte is added: 127 takes one
    // content byte, 128 takes two (00 80), and the largest takes nine.
    for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 255ull, 256ull, 0x7FFFFFFFFFFFFFFFull,
                            0x8000000000000000ull, ~0ull}) {
        Bytes der = write_der_uint(v);
        ByteView cursor = der;
        EXPECT_EQ(read_der_uint(cursor).value(), v);
        EXPECT_TRUE(cursor.empty());
    }
}

TEST(Der, WriteUnsignedIntegers) {
    struct Case {
        const char* big_endian;
        const char* expected;
    };
    // The input is a big-endian number of free length. Leading zeros are dropped, no bytes at all
    // means zero, and a set top bit gets a 00 in front, so the 16-byte value takes 17 (hex 11).
    const Case cases[] = {
        {"", "020100"},           {"00", "020100"},         {"000000", "020100"},
        {"7f", "02017f"},         {"80", "02020080"},       {"0080", "02020080"},
        {"000001", "020101"},     {"ff", "020200ff"},
        {"80000000000000000000000000000001", "02110080000000000000000000000000000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(write_der_uint(hex(c.big_endian))), c.expected) << c.big_endian;
    // The explicit type selects the overload for numbers instead of the one for bytes.
    EXPECT_EQ(to_hex(write_der_uint(std::uint64_t{0})), "020100");
    EXPECT_EQ(to_hex(write_der_uint(std::uint64_t{128})), "02020080");
}

TEST(Der, WriteTimes) {
    struct Case {
        std::uint64_t seconds;
        const char* expected;
    };
    // The form changes between two neighbouring seconds: the last one of 2049 is a UTCTime (tag
    // 17, 13 characters), the next a GeneralizedTime (tag 18, 15 characters).
    const Case cases[] = {
        {0, "17" "0d" "373030313031303030303030" "5a"},                  // 700101000000Z
        {2'524'607'999, "17" "0d" "343931323331323335393539" "5a"},      // 491231235959Z
        {2'524'608'000, "18" "0f" "3230353030313031303030303030" "5a"},  // 20500101000000Z
        {951'782'400, "17" "0d" "303030323239303030303030" "5a"},        // 2000-02-29
        {1'700'000'000, "17" "0d" "323331313134323231333230" "5a"},      // 2023-11-14 22:13:20
        {253'402'300'799, "18" "0f" "3939393931323331323335393539" "5a"},  // 9999-12-31 23:59:59
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(write_der_time(c.seconds)), c.expected) << c.seconds;
}

TEST(Der, OidArcs) {
    struct Case {
        unsigned __int128 arc;
        const char* expected;
    };
    // Each byte holds seven bits, with the top bit set on all but the last: 128 is 81 00, and
    // 16384 is 81 80 00. A full 64-bit arc needs ten bytes, the first carrying a single bit.
    const Case cases[] = {{0, "00"}, {1, "01"}, {105, "69"}, {127, "7f"}, {128, "8100"},
                          {16383, "ff7f"}, {16384, "818000"}, {~std::uint64_t{0}, "81ffffffffffffffff7f"}};
    for (const auto& c : cases) {
        // The byte already present must survive, as append_oid_arc adds to the end.
        Bytes out{0xEE};
        append_oid_arc(c.arc, out);
        EXPECT_EQ(to_hex(out), std::string("ee") + c.expected);
    }
}

TEST(Der, DeviceKeyExtensionIdentifierFromItsArcs) {
    // 2.25 (= 105), the UUID 205add96-3c68-4e19-a1c4-f1d135613818 in 32-bit arcs, 1.
    Bytes oid;
    // The first two arcs share one number, 2 * 40 + 25 = 105; the others follow without
    // separators.
    for (std::uint64_t arc : {105ull, 0x205add96ull, 0x3c684e19ull, 0xa1c4f1d1ull, 0x35613818ull, 1ull})
        append_oid_arc(arc, oid);
    EXPECT_EQ(to_hex(oid), "698282ebbb1683e3a19c198a8e93e35183ab84f01801");
    EXPECT_TRUE(std::ranges::equal(oid, constants::device_key_extension_oid));
}

TEST(Der, OidArcOf128Bits) {
    // Put together from halves because there is no 128-bit literal. This is the UUID as a single
    // arc, so the bytes differ from the identifier above, which splits it into four. Its 126
    // significant bits fill 18 groups of seven.
    unsigned __int128 uuid = (static_cast<unsigned __int128>(0x205add963c684e19ull) << 64) | 0xa1c4f1d135613818ull;
    Bytes oid;
    append_oid_arc(uuid, oid);
    EXPECT_EQ(to_hex(oid), "c0daeee5c7c6c2b8b3a1e2bcba93ab84f018");
}
