/*
 * Drives the protobuf reader and writer with hand-written wire bytes. A small Sample message and
 * its merge function stand in for real message code: merge reads the known fields, recurses for
 * the child and leaves unknown fields to be skipped. A table of malformed inputs fixes the exact
 * error text and field number, and further tests cover merging, skipping, the depth limit, UTF-8
 * and the writer's output. In the hex strings a key is field << 3 | wire type, so 08 is field 1 as
 * a varint and 32 is field 6 with a length.
 */
#include <bv/base/protobuf.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <limits>

using namespace bv::base;

namespace {

// A message exercising every kind of value the reader knows:
// 1 uint64, 2 uint32, 3 bytes, 4 string, 5 repeated uint32, 6 Sample.
struct Sample {
    std::uint64_t wide = 0;
    std::uint32_t narrow = 0;
    Bytes data;
    std::string text;
    std::vector<std::uint32_t> list;
    std::unique_ptr<Sample> child;
};

// Reads into an existing Sample instead of a fresh one, so later occurrences overwrite single
// values and extend the list. An empty optional from the callback means that the field was not
// handled and its value is still to be skipped.
DecodeStatus merge(ProtoReader& in, Sample& m) {
    return in.for_each_field([&](ProtoKey key) -> std::optional<DecodeStatus> {
        switch (key.field) {
            case 1: return in.read(m.wide);
            case 2: return in.read(m.narrow);
            case 3: return in.read(m.data);
            case 4: return in.read(m.text);
            case 5: return in.append(m.list);
            case 6: {
                auto inner = in.nested("Sample");
                if (!inner) return std::unexpected(inner.error());
                // Created only on first sight; a second field 6 is merged into the same child.
                if (!m.child) m.child = std::make_unique<Sample>();
                return merge(*inner, *m.child);
            }
            default: return std::nullopt;
        }
    });
}

Decoded<Sample> decode(const Bytes& bytes) {
    Sample m;
    // The reader works on a view of bytes, while everything stored in Sample is copied out, so the
    // result does not depend on the input's lifetime.
    ProtoReader in(bytes, "Sample");
    if (auto ok = merge(in, m); !ok) return std::unexpected(ok.error());
    return m;
}

// Dereferences without a check, so the literals in this file must be valid hex of even length.
Bytes hex(std::string_view text) { return *from_hex(text); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
}

// `levels` messages nested in field 6, each adding one level.
Bytes nested_samples(int levels) {
    Bytes inner;
    for (int i = 0; i < levels; ++i) {
        // 0x32 is 6 << 3 | 2, the key of the child field. Building goes from the inside out,
        // because each length must be known before its body: one level gives 32 00, two give 32 02
        // 32 00.
        Bytes outer{0x32};
        ProtoWriter w(outer);
        w.varint(inner.size());
        append(outer, inner);
        inner = std::move(outer);
    }
    return inner;
}

struct ErrorCase {
    const char* name;
    const char* input_hex;
    const char* what;
    // 0 where the error arises in a key before its field number is known.
    std::uint32_t field;
};

class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, AreRejectedWithDescriptionAndField) {
    const auto& c = GetParam();
    auto result = decode(hex(c.input_hex));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().what, c.what) << c.name;
    EXPECT_EQ(result.error().field, c.field) << c.name;
    // The nested case also reports "Sample", since merge gives the child reader that same name.
    EXPECT_EQ(result.error().message, "Sample") << c.name;
}

// Each input breaks one rule. In 2a0201ff the packed body is 01 ff: 1 is read, then ff promises
// another byte that lies outside the body. In 3b44 group 7 opens but the end key belongs to field
// 8, and the error names the open group. In 3b0f the key inside the group has wire type 7, and
// there the inner field 1 is named instead.
INSTANTIATE_TEST_SUITE_P(
    Protobuf, ReaderErrors,
    ::testing::Values(
        ErrorCase{"field number 0", "0001", "field number 0", 0},
        ErrorCase{"wire type 6", "0e01", "invalid wire type", 1},
        ErrorCase{"wire type 7", "7f01", "invalid wire type", 15},
        // Key 2^32 + 8: field 536870913, wire type 0, beyond 32 bits.
        ErrorCase{"key beyond 32 bits", "8880808010", "key beyond 32 bits", 0},
        ErrorCase{"eleven-byte varint", "08ffffffffffffffffff8101", "varint longer than ten bytes", 1},
        ErrorCase{"ten-byte varint with continuation", "08ffffffffffffffffff80", "varint longer than ten bytes", 1},
        ErrorCase{"varint beyond 64 bits", "08ffffffffffffffffff02", "varint beyond 64 bits", 1},
        ErrorCase{"truncated varint", "0880", "truncated varint", 1},
        ErrorCase{"truncated key", "88", "truncated varint", 0},
        ErrorCase{"length past end", "1a050102", "length past end of input", 3},
        ErrorCase{"huge length", "1affffffffffffffffff01", "length past end of input", 3},
        ErrorCase{"unknown length past end", "3a0201", "length past end of input", 7},
        ErrorCase{"truncated fixed64", "39010203040506", "fixed-width value past end of input", 7},
        ErrorCase{"truncated fixed32", "3d010203", "fixed-width value past end of input", 7},
        ErrorCase{"end group without start", "3c", "end group without start", 7},
        ErrorCase{"group of another end", "3b44", "end group of another group", 7},
        ErrorCase{"group without end", "3b0801", "group without end", 7},
        ErrorCase{"bad key inside group", "3b0f", "invalid wire type", 1},
        ErrorCase{"uint64 as bytes", "0a00", "wrong wire type", 1},
        ErrorCase{"bytes as varint", "1801", "wrong wire type", 3},
        ErrorCase{"string as fixed32", "2501020304", "wrong wire type", 4},
        ErrorCase{"message as varint", "3000", "wrong wire type", 6},
        ErrorCase{"repeated as fixed64", "290102030405060708", "wrong wire type", 5},
        ErrorCase{"packed entry past its length", "2a0201ff", "truncated varint", 5},
        ErrorCase{"invalid UTF-8", "2202c328", "invalid UTF-8", 4},
        ErrorCase{"error inside nested message", "32020e00", "invalid wire type", 1}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in a parameter name, so spaces
        // and hyphens are replaced. The resulting names must stay unique within the suite.
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Field 1 of the outer message holds three bytes, 22 01 80: field 4 with a one-byte string, a lone
// continuation byte. The error must come from the inner reader, with its message name and field
// number.
TEST(Protobuf, ErrorNamesTheInnermostMessage) {
    Bytes bytes = hex("0a03220180");
    ProtoReader in(bytes, "Outer");
    auto key = in.next_key();
    // Two checks in one: the read succeeded, and it found a key rather than the end of input.
    ASSERT_TRUE(key && *key);
    auto inner = in.nested("Inner");
    ASSERT_TRUE(inner);
    std::string text;
    auto k = inner->next_key();
    ASSERT_TRUE(k && *k);
    auto bad = inner->read(text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (DecodeError{"invalid UTF-8", "Inner", 4}));
    EXPECT_EQ(bad.error().display(), "invalid UTF-8 in Inner field 4");
    EXPECT_EQ((DecodeError{"field number 0", "Envelope", 0}).display(), "field number 0 in Envelope");
}

TEST(Protobuf, ValuesAndMergingRules) {
    // wide twice (the later wins), narrow from a ten-byte varint keeps the low
    // 32 bits, bytes replaced, list packed then unpacked, child merged.
    auto m = decode(hex("0801" "0802" "10ffffffffffffffffff01" "1a01aa" "1a02bbcc" "2a020203" "2804"
                        "3202087f" "32021005"));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->wide, 2u);
    EXPECT_EQ(m->narrow, 0xFFFFFFFFu);
    EXPECT_EQ(m->data, (Bytes{0xBB, 0xCC}));
    // 2a020203 supplies 2 and 3 as a packed run, then 2804 adds 4 as a single varint.
    EXPECT_EQ(m->list, (std::vector<std::uint32_t>{2, 3, 4}));
    ASSERT_TRUE(m->child);
    // The first child body sets only wide and the second only narrow; both values surviving proves
    // that the bodies were merged.
    EXPECT_EQ(m->child->wide, 0x7Fu);
    EXPECT_EQ(m->child->narrow, 5u);
}

// Nine ff bytes carry 63 bits and the final 01 supplies bit 63. A final 02 is the error case in
// the table above.
TEST(Protobuf, LargestVarintIsAccepted) {
    auto m = decode(hex("08ffffffffffffffffff01"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->wide, std::numeric_limits<std::uint64_t>::max());
}

// 88 80 80 80 00 is the key 8 padded to five bytes, that is field 1 as a varint; the last 01 is
// its value.
TEST(Protobuf, PaddedKeyWithinThirtyTwoBitsIsAccepted) {
    auto m = decode(hex("888080800001"));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->wide, 1u);
}

TEST(Protobuf, UnknownFieldsOfEveryWireTypeAreSkipped) {
    const char* unknown[] = {
        "50ffffffffffffffffff01",                      // varint
        "510102030405060708",                          // fixed64
        "5a03010203",                                  // length-delimited
        "5d01020304",                                  // fixed32
        "5b" "0801" "6b" "6c" "5a0100" "5c",           // group with a nested group
        "5b5c",                                        // empty group
    };
    for (const char* field : unknown) {
        // The unknown field sits between two known ones, so skipping a byte too few or too many
        // would upset narrow, which is read after it.
        auto m = decode(cat({hex("0805"), hex(field), hex("1007")}));
        ASSERT_TRUE(m) << field << ": " << m.error().display();
        EXPECT_EQ(m->wide, 5u) << field;
        EXPECT_EQ(m->narrow, 7u) << field;
    }
}

// 5c is an end key for field 11. It is stored as the current key before being refused, which is
// why the error carries 11 and not the parent's 6.
TEST(Protobuf, EndGroupInsideANestedMessageHasNoStart) {
    auto m = decode(hex("32015c"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), (DecodeError{"end group without start", "Sample", 11}));
}

// The outermost message does not count as a level: 100 nested children pass and the next one
// fails.
TEST(Protobuf, NestingIsLimitedToOneHundredLevels) {
    auto deepest = decode(nested_samples(100));
    EXPECT_TRUE(deepest);
    auto beyond = decode(nested_samples(101));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().what, "nesting deeper than 100 levels");
}

TEST(Protobuf, GroupsCountAgainstTheNestingLimit) {
    // Yields a run of start keys for field 11 followed by as many end keys, so every group is
    // properly closed and only the depth can cause a refusal.
    auto groups = [](int levels) {
        Bytes out(levels, 0x5b);
        out.insert(out.end(), levels, 0x5c);
        return out;
    };
    EXPECT_TRUE(decode(groups(100)));
    auto beyond = decode(groups(101));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().what, "nesting deeper than 100 levels");
}

TEST(Protobuf, Utf8Validation) {
    struct Case {
        const char* hex;
        // An empty optional means the text is refused, which is distinct from the count 0 of empty
        // text.
        std::optional<std::size_t> scalars;
    } cases[] = {
        {"", 0},
        {"616263", 3},
        {"c3a9", 1},            // U+00E9
        {"e282ac", 1},          // U+20AC
        {"f09f9880", 1},        // U+1F600
        {"f48fbfbf", 1},        // U+10FFFF
        {"efbfbf", 1},          // U+FFFF, a noncharacter but a scalar value
        {"00", 1},
        {"80", std::nullopt},       // lone continuation
        {"c080", std::nullopt},     // overlong
        {"c1bf", std::nullopt},     // overlong
        {"e08080", std::nullopt},   // overlong
        {"e09fbf", std::nullopt},   // overlong
        {"f08fbfbf", std::nullopt}, // overlong
        {"eda080", std::nullopt},   // surrogate U+D800
        {"edbfbf", std::nullopt},   // surrogate U+DFFF
        {"f4908080", std::nullopt}, // above U+10FFFF
        {"f5808080", std::nullopt},
        {"ff", std::nullopt},
        {"e282", std::nullopt},     // truncated
        {"c341", std::nullopt},     // continuation missing
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.hex);
        EXPECT_EQ(utf8_scalar_count(as_chars(bytes)), c.scalars) << c.hex;
    }
}

// Zero and empty values leave no trace, except through uint_always (38 00), as an element of
// strings_field (the second 4a 00) and as an empty message (32 00). 150 is written as 96 01, and
// fields come out in the order of the calls, not by number.
TEST(Protobuf, WriterOmitsZeroAndEmptyAndWritesSetMembers) {
    std::vector<std::uint32_t> list{1, 300};
    std::vector<std::string> texts{"a", ""};
    Bytes out = proto_encode([&](ProtoWriter& w) {
        w.uint_field(1, 0);
        w.bytes_field(3, {});
        w.string_field(4, "");
        w.packed_field(5, {});
        w.uint_field(2, 150);
        w.uint_always(7, 0);
        w.packed_field(5, list);
        w.strings_field(9, texts);
        w.message_field(6, [](ProtoWriter&) {});
        w.message_field(6, [](ProtoWriter& inner) { inner.uint_field(1, 1); });
    });
    EXPECT_EQ(to_hex(out), "109601" "3800" "2a0301ac02" "4a0161" "4a00" "3200" "32020801");
}

// The innermost message takes 1 + 5 bytes, as 2^31 needs a five-byte varint. With its key and
// length and the payload field of 1 + 2 + 1000, the middle body is 1011 bytes, so its length takes
// two bytes and the whole is 1014.
TEST(Protobuf, EncodingAllocatesExactlyItsSize) {
    Bytes payload(1000, 0x11);
    Bytes out = proto_encode([&](ProtoWriter& w) {
        w.message_field(6, [&](ProtoWriter& inner) {
            inner.bytes_field(3, payload);
            inner.message_field(6, [&](ProtoWriter& deeper) { deeper.uint_field(1, 1u << 31); });
        });
    });
    EXPECT_EQ(out.size(), 1 + 2 + 1 + 2 + 1000 + 1 + 1 + 1 + 5);
    // Equal capacity and size show that the buffer was sized in advance and did not grow while
    // being written.
    EXPECT_EQ(out.capacity(), out.size());
    auto m = decode(out);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->child && m->child->child);
    EXPECT_EQ(m->child->data, payload);
    EXPECT_EQ(m->child->child->wide, 1u << 31);
}

// 127 is the last value that fits in seven bits, so 128 is the first to need a second byte.
TEST(Protobuf, VarintSizes) {
    EXPECT_EQ(varint_size(0), 1u);
    EXPECT_EQ(varint_size(127), 1u);
    EXPECT_EQ(varint_size(128), 2u);
    EXPECT_EQ(varint_size(std::numeric_limits<std::uint64_t>::max()), 10u);
}

}  // namespace
