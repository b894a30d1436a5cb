/*
 * Runs the register client's text helpers over tables of literal inputs: hex keys, partner ids,
 * white space, signed records, interface addresses and key lines. The parsers are called directly
 * and answer bad input with nullopt or by skipping it, so a row states both what is accepted and
 * what is refused. No server is needed; local_addresses is the one call whose result depends on
 * the machine, so its test checks what must be absent.
 */
#include <bv/register/identifiers.hpp>

#include <bv/base/bytes.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bv::reg {
namespace {

// 64 digits, which is 32 bytes. It is in lower case because to_hex writes lower case and is
// compared with it below.
const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ParseHex32, Cases) {
    std::string upper = lower;
    // toupper is undefined for a negative char, hence the cast to unsigned char first.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::string with_g = lower;
    // The length stays 64, so this row can fail on the digit alone.
    with_g[10] = 'g';
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {lower, true},           {upper, true},          {lower.substr(0, 63), false}, {lower + "0", false},
        {lower + "00", false},   {with_g, false},        {"", false},                  {lower.substr(0, 62), false},
    };
    for (const auto& c : cases) {
        auto key = parse_hex32(c.text);
        EXPECT_EQ(key.has_value(), c.ok) << c.text;
        if (key) {
            EXPECT_EQ(base::to_hex(*key), lower) << c.text;
        }
    }
}

TEST(LinkRootKey, DecodesToThirtyTwoBytesEveryCall) { EXPECT_EQ(link_root_key(), link_root_key()); }

// Ids are padded with zeros to nine digits, so 1 shows as 000 000 001. Of a ten-digit id the first
// nine digits show: 1234567890 loses its last 0.
TEST(FormatPartnerId, Cases) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {123456789, "123 456 789"}, {1, "000 000 001"}, {100000000, "100 000 000"},
        {999999999, "999 999 999"}, {1234567890, "123 456 789"},
    };
    for (const auto& [id, shown] : cases) EXPECT_EQ(format_partner_id(id), shown) << id;
}

// White space goes first, Unicode kinds included; then exactly nine ASCII digits must remain, the
// first not 0. So 012345678 fails despite its length, and +12345678 fails although it has nine
// characters.
TEST(ParsePartnerId, Cases) {
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"123456789", 123456789},
        {"123 456 789", 123456789},
        {"1 2 3 4 5 6 7 8 9", 123456789},
        {" \t123456789\r\n", 123456789},
        {"123\u00a0456\u3000789", 123456789},       // no-break and ideographic spaces
        {"123\u2028456\u205f789\u0085", 123456789},  // line separator, math space, next line
        {"123-456-789", std::nullopt},
        {"012345678", std::nullopt},
        {"12345678", std::nullopt},
        {"1234567890", std::nullopt},
        {"12345678a", std::nullopt},
        {"\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19", std::nullopt},  // full-width digits
        {"123\u200b456789", std::nullopt},  // zero-width space is not white space
        {"", std::nullopt},
        {"+12345678", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(parse_partner_id(text), id) << text;
}

TEST(WhiteSpace, TrimAndRemoveKeepBrokenBytes) {
    EXPECT_EQ(trim_white_space("\u3000 a b \u00a0"), "a b");
    EXPECT_EQ(trim_white_space(" \t\r\n"), "");
    // C2 and E3 80 begin the encodings of U+00A0 and U+3000 but are incomplete here, so they stay
    // and just the plain space goes. The expected literal is split because \xc2b would read as one
    // longer escape.
    EXPECT_EQ(remove_white_space("a\xc2 b\xe3\x80"), "a\xc2" "b\xe3\x80");
    EXPECT_EQ(trim_white_space("\xa0x\xa0"), "\xa0x\xa0");  // a lone continuation byte is no space
}

TEST(DecodeSignedHex, Cases) {
    crypto::Signed record(base::to_bytes("payload"), 7, base::Bytes(64, 0xab));
    const auto hex = base::to_hex(crypto::encode_signed(record));
    std::string upper = hex;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_EQ(decode_signed_hex(hex), record);
    EXPECT_EQ(decode_signed_hex(upper), record);
    EXPECT_EQ(decode_signed_hex(""), crypto::Signed());
    EXPECT_EQ(decode_signed_hex(hex.substr(1)), std::nullopt);          // odd length
    EXPECT_EQ(decode_signed_hex("zz" + hex), std::nullopt);            // not hex
    // Dropping two digits leaves valid hex of even length, so this nullopt comes from decoding the
    // record, not the hex.
    EXPECT_EQ(decode_signed_hex(hex.substr(0, hex.size() - 2)), std::nullopt);  // cut record
}

TEST(AnnouncedAddresses, Cases) {
    namespace ip = boost::asio::ip;
    const auto a = [](const char* text) { return ip::make_address(text); };
    struct Case {
        std::vector<lan::IpAddress> interfaces;
        std::vector<std::string> announced;
    };
    const Case cases[] = {
        {{a("0.0.0.0"), a("127.0.0.1"), a("127.1.2.3"), a("::"), a("::1"), a("fe80::1"), a("febf::1")}, {}},
        {{a("fe00::1"), a("10.0.0.1"), a("fd00::2"), a("169.254.1.1"), a("100.64.0.1"), a("2001:db8::1")},
         {"10.0.0.1", "169.254.1.1", "100.64.0.1", "fe00::1", "fd00::2", "2001:db8::1"}},
        {{a("192.168.1.2"), a("192.168.1.2")}, {"192.168.1.2"}},
        {{a("192.168.1.2"), a("10.0.0.1"), a("192.168.1.2")}, {"192.168.1.2", "10.0.0.1", "192.168.1.2"}},
        // Sorting by family brings repeats together, which then go.
        {{a("10.0.0.1"), a("2001:db8::1"), a("10.0.0.1")}, {"10.0.0.1", "2001:db8::1"}},
        {{a("2001:db8::1"), a("2001:db8:0:0:0:0:0:1")}, {"2001:db8::1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(announced_addresses(c.interfaces), c.announced);
}

TEST(LocalAddresses, NeverLoopback) {
    for (const auto& text : local_addresses()) {
        EXPECT_NE(text, "127.0.0.1");
        EXPECT_NE(text, "::1");
        // A percent sign would start an IPv6 scope id, which has meaning on this machine alone.
        EXPECT_EQ(text.find('%'), std::string::npos);
    }
}

// A line splits at its first space, not at a tab, and the value is trimmed. A line without a space
// is skipped, a leading space gives an empty key, and a later line replaces an earlier one with
// the same key.
TEST(ParseKeyLines, Cases) {
    struct Case {
        std::string text;
        KeyLines lines;
    };
    const Case cases[] = {
        {"address   host.example \n", {{"address", "host.example"}}},
        {"pin 00ff", {{"pin", "00ff"}}},
        {"oneword\n", {}},
        {" rest of it \n", {{"", "rest of it"}}},
        {"pin abc\r\n", {{"pin", "abc"}}},
        {"pin a\npin b\n", {{"pin", "b"}}},
        {"a 1\n\nb 2\n", {{"a", "1"}, {"b", "2"}}},
        {"key\tx y\n", {{"key\tx", "y"}}},
        {"k \u3000v\u00a0\n", {{"k", "v"}}},
        {"k \n", {{"k", ""}}},
        {"", {}},
        {"\n", {}},
    };
    for (const auto& c : cases) {
        KeyLines lines;
        parse_key_lines(c.text, lines);
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

// Parsing merges into the caller's map: keys the text names are overwritten, the others stay.
TEST(ParseKeyLines, FillsAnExistingMap) {
    KeyLines lines{{"old", "1"}, {"pin", "x"}};
    parse_key_lines("pin y\n", lines);
    EXPECT_EQ(lines, (KeyLines{{"old", "1"}, {"pin", "y"}}));
}

}  // namespace
}  // namespace bv::reg
