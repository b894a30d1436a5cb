#include <bv/base/protobuf.hpp>
#include <bv/base/utf8.hpp>

#include <gtest/gtest.h>

namespace bv::base {
namespace {

TEST(Utf8Lossy, EachIllFormedPartBecomesOneReplacement) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        // A cut sequence is one part; the byte that broke it starts anew.
        {"\xE2\x82" "a", "\uFFFD" "a"},
        {"\xE2\x82", "\uFFFD"},
        {"\xF0\x9F\x98", "\uFFFD"},
        // Overlong forms, surrogates and code points past U+10FFFF: their
        // lead byte alone is the part, each continuation byte another.
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\x80\x80", "\uFFFD\uFFFD"},
        {"\xEF\xBF\xBD", "\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.text) << to_hex(as_bytes(c.bytes));
        EXPECT_EQ(utf8_scalar_count(c.bytes).has_value(), c.bytes == c.text) << to_hex(as_bytes(c.bytes));
    }
}

}  // namespace
}  // namespace bv::base
