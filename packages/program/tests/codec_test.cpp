#include <bv/program/codec.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace bv::program {
namespace {

TEST(Codec, EveryKindOfValueComesBackAsSent) {
    const Value values[] = {
        Value(), Value(true), Value(false), Value(std::int32_t(-7)), Value(std::numeric_limits<std::int64_t>::min()),
        Value(0.25), Value(""), Value("two words \xc3\xa9"), Value(Bytes{0, 255, 7}), Value(std::string(300, 'x')),
        Value(std::string(70000, 'y')), Value(List{Value(1), Value("a"), Value(List{})}),
        Value(Map{{Value("k"), Value(std::int64_t(1) << 40)}, {Value(3), Value()}}),
    };
    for (const Value& v : values) {
        auto back = decode_value(encode_value(v));
        ASSERT_TRUE(back) << describe(v) << ": " << back.error().display();
        EXPECT_EQ(*back, v) << describe(v);
    }
}

TEST(Codec, IntegerWidthsStayApart) {
    EXPECT_EQ(encode_value(Value(std::int32_t(5))).size(), 5u);
    EXPECT_EQ(encode_value(Value(std::int64_t(5))).size(), 9u);
    EXPECT_EQ(as_int64(Value(std::int32_t(-1))), -1);  // sign-extended
    EXPECT_EQ(as_int64(Value(std::int64_t(1) << 40)), std::int64_t(1) << 40);
    EXPECT_FALSE(as_int64(Value("1")));
    EXPECT_FALSE(as_int64(Value(1.0)));
}

TEST(Codec, BrokenInputIsRefused) {
    const struct {
        const char* name;
        Bytes in;
    } cases[] = {
        {"empty", {}},
        {"unknown tag", {99}},
        {"short int32", {3, 1, 2}},
        {"text longer than the message", {7, 5, 'a'}},
        {"not UTF-8", {7, 2, 0xc3, 0x28}},
        {"overlong UTF-8", {7, 2, 0xc0, 0x80}},
        {"surrogate", {7, 3, 0xed, 0xa0, 0x80}},
        {"list counting past the end", {12, 255, 0xff, 0xff, 0xff, 0x7f}},
        {"map counting past the end", {13, 3, 0, 0}},
        {"bytes after the value", {0, 0}},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_value(c.in)) << c.name;
    Bytes nested;
    for (int i = 0; i < max_depth + 2; ++i) nested.insert(nested.end(), {12, 1});
    nested.push_back(0);
    EXPECT_FALSE(decode_value(nested));
}

TEST(Codec, CallsAndRepliesComeBackAsSent) {
    const MethodCall call{"attach", Value(std::int64_t(0x7f0012345678))};
    auto c = decode_call(encode_call(call));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, call);
    EXPECT_FALSE(decode_call(encode_value(Value(3))));  // no name

    const Reply replies[] = {Reply(Value("0.2.229+2229")), Reply(Value()),
                             Reply(ReplyError{"no-core", "missing", Value()}),
                             Reply(ReplyError{"x", "", Value(List{Value(1)})}), Reply(NotImplemented{})};
    for (const Reply& r : replies) {
        auto back = decode_reply(encode_reply(r));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
    }
    EXPECT_TRUE(encode_reply(Reply(NotImplemented{})).empty());
    EXPECT_FALSE(decode_reply(Bytes{2}));
    EXPECT_FALSE(decode_reply(Bytes{1, 3, 1, 0, 0, 0, 0, 0}));  // code not a text
}

}  // namespace
}  // namespace bv::program
