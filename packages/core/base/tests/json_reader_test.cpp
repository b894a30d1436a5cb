/*
 * Checks the JSON parser and FieldReader together: what counts as a document, how repeated keys
 * are refused, which number literals pass, and how absent, null and missing positional fields
 * differ. The tests read fields first and then look at finish, which reports whether the reads
 * succeeded.
 */
#include <bv/base/json_reader.hpp>

#include <gtest/gtest.h>

namespace bv::base {
namespace {

// White space may surround the single value, but a second value, trailing text, a byte order mark,
// empty input and a byte that is not UTF-8 are all refused.
TEST(ParseDocument, OneValueWithWhiteSpaceOnly) {
    EXPECT_TRUE(parse_document(" \t\r\n{\"a\":1} \n"));
    EXPECT_TRUE(parse_document("[]"));
    EXPECT_FALSE(parse_document("{} {}"));
    EXPECT_FALSE(parse_document("{} x"));
    EXPECT_FALSE(parse_document("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(parse_document(""));
    EXPECT_FALSE(parse_document("{\"a\":\"\xFF\"}"));
    EXPECT_FALSE(parse_document("[[1]]", 1));
    EXPECT_TRUE(parse_document("[[1]]", 2));
}

TEST(FieldReader, AKeyGivenTwiceRefusesOnlyTheRecordThatReadsIt) {
    auto doc = parse_document(R"({"a":"x","skip":1,"skip":{"deep":[1]},"b":true})");
    ASSERT_TRUE(doc);
    // The repeated "skip" is not read, so its marker has no effect on this reader.
    FieldReader in(*doc, 2);
    EXPECT_EQ(in.text("a"), "x");
    EXPECT_TRUE(in.boolean("b"));
    EXPECT_TRUE(in.finish());

    // Nested objects are marked alike: the same key twice even with one value.
    auto nested = parse_document(R"([{"t":"a","t":"a"},{"t":"b"}])");
    ASSERT_TRUE(nested);
    FieldReader first((*nested)[0], 1), second((*nested)[1], 1);
    // The returned text is ignored; the failure shows up in finish. The second record of the same
    // document still reads normally.
    first.text("t");
    EXPECT_FALSE(first.finish());
    EXPECT_EQ(second.text("t"), "b");
    EXPECT_TRUE(second.finish());
}

// The form of the literal decides as well as its value: 1.0 and 1e2 are floats and fail both
// readers. 18446744073709551616 is 2^64, too large for an unsigned integer, so the library also
// stores it as a float.
TEST(FieldReader, IntegersOnlyAsIntegerLiteralsInRange) {
    struct Case {
        std::string_view value;
        bool unsigned_ok;  // as integer(key, 65535)
        bool signed_ok;    // as signed_integer(key, -32768, 32767)
    };
    const Case cases[] = {
        {"0", true, true},        {"65535", true, false},    {"65536", false, false}, {"32767", true, true},
        {"-1", false, true},      {"-32768", false, true},   {"-32769", false, false}, {"12.5", false, false},
        {"1e2", false, false},    {"1.0", false, false},     {"\"12\"", false, false}, {"true", false, false},
        {"null", false, false},   {"18446744073709551616", false, false},
    };
    for (const auto& c : cases) {
        auto doc = parse_document("{\"n\":" + std::string(c.value) + "}");
        ASSERT_TRUE(doc) << c.value;
        // Two readers, because a failure in one getter would otherwise spoil the result of the
        // other.
        FieldReader u(*doc, 1), s(*doc, 1);
        u.integer("n", 65535);
        s.signed_integer("n", -32768, 32767);
        EXPECT_EQ(u.finish(), c.unsigned_ok) << c.value;
        EXPECT_EQ(s.finish(), c.signed_ok) << c.value;
    }
}

TEST(FieldReader, OptionalFieldsAndShortArrays) {
    auto read = [](std::string_view text) {
        struct Out {
            std::string name;
            std::optional<std::string> note;
            std::optional<bool> flag;
            bool ok;
        };
        auto doc = parse_document(text);
        if (!doc) return Out{{}, {}, {}, false};
        // As an array the record may have one to three elements, so ["n"] is complete and its
        // later fields count as absent.
        FieldReader in(*doc, FieldReader::Arity{1, 3});
        Out out;
        out.name = in.text_or("name", "none");
        out.note = in.optional_text("note");
        out.flag = in.optional_boolean("flag");
        out.ok = in.finish();
        return out;
    };
    auto absent = read("{}");
    EXPECT_TRUE(absent.ok);
    EXPECT_EQ(absent.name, "none");
    EXPECT_FALSE(absent.note);
    // text_or does not treat null as absence, whereas the two optional getters just below do.
    EXPECT_FALSE(read(R"({"name":null})").ok);
    auto nulls = read(R"({"note":null,"flag":null})");
    EXPECT_TRUE(nulls.ok);
    EXPECT_FALSE(nulls.note || nulls.flag);
    auto short_array = read(R"(["n"])");
    EXPECT_TRUE(short_array.ok);
    EXPECT_EQ(short_array.name, "n");
    EXPECT_FALSE(short_array.flag);
    auto full = read(R"(["n","x",false])");
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(full.note, "x");
    EXPECT_EQ(full.flag, false);
    // Both arrays break the arity, with zero and four elements, and are refused before any field
    // is looked at.
    EXPECT_FALSE(read(R"([])").ok);
    EXPECT_FALSE(read(R"(["n","x",false,1])").ok);
    EXPECT_FALSE(read(R"({"flag":"yes"})").ok);
}

}  // namespace
}  // namespace bv::base
