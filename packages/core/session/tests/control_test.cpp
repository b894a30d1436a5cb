/*
 * Checks the control message codec in both directions: exact bytes, round trips, merging, unknown
 * fields, error reports and the nesting limit, then the error codes and permission words. Expected
 * values are built with of() and chain(), and raw input is written as hex and parsed by hex(). The
 * last group pipes messages through the protoc program, so it needs protoc on the path and the
 * proto sources under BV_SOURCE_DIR.
 */
#include <bv/crypto/signed.hpp>
#include <bv/session/control.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace bv::session;
using bv::base::append;
using bv::base::from_hex;
using bv::base::to_hex;

namespace {

// Text that does not parse records a failure and yields empty bytes, so the calling test goes on
// instead of reading an empty result.
Bytes hex(std::string_view text) {
    auto bytes = from_hex(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(Bytes{});
}

Envelope of(EnvelopeBody body) { return Envelope{std::move(body)}; }

// Returns one Signed with the given number of signers nested below it, so chain(2) is three levels
// deep. The pointer moves to the innermost element on each round, and each new signer hangs there.
Signed chain(int signers) {
    Signed top({0x01}, 1, {0x02});
    Signed* at = &top;
    for (int i = 0; i < signers; ++i) {
        at->signer = std::make_unique<Signed>(Bytes{0x03}, 2, Bytes{0x04});
        at = at->signer.get();
    }
    return top;
}

// Sets every field to a value other than its default. full_hello_text spells out the same values,
// so the two must change together.
Hello full_hello() {
    Hello h;
    h.protocol_version = 1;
    h.session_id = Bytes(16, 0x5A);
    h.target_partner_id = 123'456'789;
    // The outer key id is 7 and the inner one 0; a zero scalar is left out of the encoding, which
    // is why the signer in full_hello_text has no key_id line.
    h.controller_binding = Signed({0x0A, 0x0B}, 7, Bytes(64, 0xCC),
                                  std::make_unique<Signed>(Bytes{0x01}, 0, Bytes(64, 0xDD)));
    h.controller_name = "Büro-PC";
    h.app_version = "1.2.3";
    h.requested_permissions = 0x1FF;
    // The methods are not in ascending order, so sorting them on the way would show up as a
    // mismatch.
    h.auth_methods = {2, 1};
    h.capabilities = {"video-h264/1", "input/1", "ctrl-as-command/1"};
    return h;
}

// ---- encoding ---------------------------------------------------------------

struct EncodeCase {
    const char* name;
    Envelope envelope;
    const char* hex;
};

// Each hex string is a tag, a length and the contents. 3a020801 is field 7 with wire type 2 (7 * 8
// + 2 = 0x3a), two bytes long, holding field 1 with value 1. A zero scalar is dropped but its
// member is still written, hence 3a00.
TEST(ControlEncode, ExactBytes) {
    HelloAck refusing;
    refusing.agent_partner_id = 5;
    // 1800 is 0x708 and takes two varint bytes: the low seven bits with the continuation bit give
    // 88, the rest gives 0e.
    refusing.result = Refusal{4, 1800};
    const EncodeCase cases[] = {
        {"no member", Envelope{}, ""},
        {"ErrorMessage 1", of(ErrorMessage{1}), "3a020801"},
        {"ErrorMessage 0", of(ErrorMessage{0}), "3a00"},
        {"End 1", of(End{1}), "42020801"},
        {"AuthResult asking", of(AuthResult{2, 0, 0}), "32020802"},
        {"AuthGrant without grant", of(AuthGrant{}), "4a00"},
        {"AuthGrant with an empty grant", of(AuthGrant{Signed{}}), "4a020a00"},
        {"HelloAck accepting 1", of(HelloAck{.result = 1u}), "12022001"},
        {"HelloAck accepting 0", of(HelloAck{.result = 0u}), "12022000"},
        {"HelloAck with empty refusal", of(HelloAck{.result = Refusal{}}), "12022a00"},
        {"HelloAck refusing", of(refusing), "12090805" "2a05" "080410880e"},
        {"empty Hello", of(Hello{}), "0a00"},
        {"AuthPasswordFinish none", of(AuthPasswordFinish{0, {}}), "2a00"},
        {"AuthPasswordStart", of(AuthPasswordStart{{0x01}, {0x02, 0x03}}), "1a070a0101" "12020203"},
        {"AuthPasswordResponse", of(AuthPasswordResponse{{}, {0x09}}), "220312" "0109"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(encode_envelope(c.envelope)), c.hex) << c.name;
}

// Equal capacity and size show that the length was worked out before the buffer was allocated;
// growing step by step would normally leave spare room.
TEST(ControlEncode, OneAllocationOfTheExactSize) {
    Bytes bytes = encode_envelope(of(full_hello()));
    EXPECT_EQ(bytes.capacity(), bytes.size());
}

TEST(ControlEncode, EveryMessageRoundTrips) {
    HelloAck ack;
    ack.agent_partner_id = 987'654'321;
    ack.agent_binding = chain(2);
    ack.agent_name = "host";
    ack.result = 2u;
    // The empty string in the middle must survive: an element of a repeated field is written even
    // when it is empty.
    ack.capabilities = {"video-h264/1", "", "cursor-position/1"};
    const Envelope envelopes[] = {
        of(full_hello()),
        of(ack),
        of(HelloAck{.agent_partner_id = 1, .result = Refusal{4, 0xFFFFFFFFFFFFFFFF}}),
        of(AuthPasswordStart{Bytes(96, 0x01), Bytes(96, 0x02)}),
        of(AuthPasswordResponse{Bytes(320, 0x03), Bytes(320, 0x04)}),
        of(AuthPasswordFinish{2, Bytes(64, 0x05)}),
        of(AuthResult{1, 0x1FF, 0}),
        of(AuthResult{4, 0, 900}),
        of(ErrorMessage{0xFFFFFFFF}),
        of(End{1}),
        of(AuthGrant{chain(1)}),
        Envelope{},
    };
    for (const auto& e : envelopes) {
        auto back = decode_envelope(encode_envelope(e));
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, e) << to_hex(encode_envelope(e));
    }
}

// ---- decoding ---------------------------------------------------------------

TEST(ControlDecode, ZeroBytesHaveNoMember) {
    // Empty input is a valid Envelope without a body, not an error, so callers have to check the
    // body before using it.
    auto e = decode_envelope({});
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->body);
}

// Each input joins several encodings of the same or of competing fields. Scalars take the last
// value, repeated fields append, nested messages merge, and another choice in the same group drops
// the earlier one.
TEST(ControlDecode, MergingRules) {
    HelloAck refusal;
    refusal.result = Refusal{4, 1800};
    Hello merged;
    merged.protocol_version = 3;
    merged.target_partner_id = 5;
    merged.controller_binding = Signed({0x01}, 7, {});
    merged.auth_methods = {2, 1, 1};
    merged.capabilities = {"a", "b"};
    // Two cases pin down number handling. Nine ff bytes and 01 encode 2^64 - 1, which is cut to
    // 0xFFFFFFFF, and 818004 is 1 + 4 * 16384 = 65537, which must not be cut to 16 bits.
    const struct {
        const char* name;
        const char* hex;
        Envelope expected;
    } cases[] = {
        {"another member replaces", "3a020801" "42020801", of(End{1})},
        {"a member of another kind replaces a merged one", "42020801" "0a020801" "42020803", of(End{3})},
        {"same member merges, later scalar wins",
         "0a020801" "0a021805" "0a020803" "0a034a0161" "0a034a0162" "0a0422021007" "0a0522030a0101" "0a024002"
         "0a0442020101",
         of(merged)},
        {"auth_methods unpacked", "0a064002" "4001" "4001", of(Hello{.auth_methods = {2, 1, 1}})},
        {"auth_methods packed then unpacked", "0a0442020201" "0a024001", of(Hello{.auth_methods = {2, 1, 1}})},
        {"refusal replaces accepted", "12022001" "12042a020804", of(HelloAck{.result = Refusal{4, 0}})},
        {"accepted replaces refusal", "12042a020804" "12022002", of(HelloAck{.result = 2u})},
        {"refusals merge", "12042a020804" "12052a0310880e", of(refusal)},
        {"bytes replaced", "2a041202aabb" "2a031201cc", of(AuthPasswordFinish{0, {0xCC}})},
        {"uint32 keeps the low 32 bits", "0a0b08ffffffffffffffffff01", of(Hello{.protocol_version = 0xFFFFFFFF})},
        {"protocol version above 16 bits kept", "0a0408818004", of(Hello{.protocol_version = 65537})},
    };
    for (const auto& c : cases) {
        auto e = decode_envelope(hex(c.hex));
        ASSERT_TRUE(e) << c.name << ": " << e.error().display();
        EXPECT_EQ(*e, c.expected) << c.name;
    }
}

TEST(ControlDecode, UnknownFieldsAreSkippedAtEveryLevel) {
    // All five use field number 10, once per wire form: varint, bytes, group, fixed32 and fixed64.
    // The group also holds a field 1, which must be skipped with it and not be taken for the End's
    // own value.
    const char* extras[] = {"5001", "520100", "53" "0801" "54", "55aabbccdd", "51" "0102030405060708"};
    for (const char* extra : extras) {
        // At the Envelope level, after the member.
        Bytes outer = hex("42020801");
        append(outer, hex(extra));
        auto e = decode_envelope(outer);
        ASSERT_TRUE(e) << extra << ": " << e.error().display();
        EXPECT_EQ(*e, of(End{1})) << extra;
        // Inside the member.
        Bytes inner = hex("0801");
        append(inner, hex(extra));
        // 0x42 is the tag of field 8, the End member. One length byte is enough because the
        // longest inner message here is 2 + 9 = 11 bytes, well below 128.
        Bytes wrapped{0x42, static_cast<std::uint8_t>(inner.size())};
        append(wrapped, inner);
        e = decode_envelope(wrapped);
        ASSERT_TRUE(e) << extra << ": " << e.error().display();
        EXPECT_EQ(*e, of(End{1})) << extra;
    }
}

// An error is compared in full: its text, the message in which decoding stopped, and the field
// number read from the tag. For 5601 the tag 0x56 is 86, so field 10 with wire type 6.
TEST(ControlDecode, Errors) {
    const struct {
        const char* name;
        const char* hex;
        bv::base::DecodeError expected;
    } cases[] = {
        {"wire type 6", "42020801" "5601", {"invalid wire type", "Envelope", 10}},
        {"wire type 7", "42020801" "5701", {"invalid wire type", "Envelope", 10}},
        {"member as varint", "0801", {"wrong wire type", "Envelope", 1}},
        {"member as fixed32", "4d00000000", {"wrong wire type", "Envelope", 9}},
        {"field number 0", "0000", {"field number 0", "Envelope", 0}},
        {"end group without start", "54", {"end group without start", "Envelope", 10}},
        {"capability not UTF-8", "0a044a02c0af", {"invalid UTF-8", "Hello", 9}},
        {"name not UTF-8", "12031a01ff", {"invalid UTF-8", "HelloAck", 3}},
        {"length past the input", "0a054a0561", {"length past end of input", "Envelope", 1}},
        {"inner length past its message", "0a034a0561" "6162", {"length past end of input", "Hello", 9}},
        {"refusal as varint", "12022801", {"wrong wire type", "HelloAck", 5}},
        {"accepted as bytes", "12022200", {"wrong wire type", "HelloAck", 4}},
        {"binding key id as bytes", "0a04" "2202" "1200", {"wrong wire type", "Signed", 2}},
        {"packed auth method truncated", "0a03" "420180", {"truncated varint", "Hello", 8}},
        {"varint beyond 64 bits", "3a0b08ffffffffffffffffff02", {"varint beyond 64 bits", "ErrorMessage", 1}},
    };
    for (const auto& c : cases) {
        auto e = decode_envelope(hex(c.hex));
        // Must stop the test here, since reading the error of a successful result would not be
        // valid.
        ASSERT_FALSE(e) << c.name;
        EXPECT_EQ(e.error(), c.expected) << c.name << ": " << e.error().display();
    }
}

TEST(ControlDecode, SignedChainCountsFromTheEnvelope) {
    // Envelope, Hello and the binding are three levels (0, 1, 2); 98 signers
    // reach level 100.
    Hello at_limit;
    at_limit.controller_binding = chain(98);
    auto e = decode_envelope(encode_envelope(of(at_limit)));
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(*e, of(at_limit));

    // One signer more puts the innermost at level 101. The error names field 4 of Signed, the
    // signer field through which the chain goes too deep.
    Hello beyond;
    beyond.controller_binding = chain(99);
    e = decode_envelope(encode_envelope(of(beyond)));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), (bv::base::DecodeError{"nesting deeper than 100 levels", "Signed", 4}));

    // AuthGrant holds its Signed at the same depth as Hello holds the binding, so 99 signers are
    // too many here as well.
    e = decode_envelope(encode_envelope(of(AuthGrant{chain(99)})));
    EXPECT_FALSE(e);
}

// ---- codes and words --------------------------------------------------------

TEST(ControlCodes, ClampErrorCode) {
    // Codes 1 to 10 pass through unchanged; 0 and anything above 10 become Protocol, so a number
    // from the peer always maps to a named code.
    for (std::uint32_t code = 1; code <= 10; ++code) EXPECT_EQ(clamp_error_code(code), ErrorCode(code));
    for (std::uint32_t code : {0u, 11u, 4294967295u}) EXPECT_EQ(clamp_error_code(code), ErrorCode::Protocol) << code;
}

TEST(ControlCodes, Words) {
    const char* words[] = {"protocol", "version", "refused",  "locked", "busy",
                           "auth-failed", "declined", "identity", "ticket", "unavailable"};
    // Codes start at 1 and the table at 0, hence the offset.
    for (std::uint32_t code = 1; code <= 10; ++code) EXPECT_EQ(error_code_word(ErrorCode(code)), words[code - 1]);
    EXPECT_EQ(permission_words[0], "input");
    EXPECT_EQ(permission_words[4], "file-receive");
    EXPECT_EQ(permission_words[8], "settings");
    // One low bit per word: nine words give 0x1FF. Adding a word without widening the mask fails
    // here.
    EXPECT_EQ(permission_mask, (1u << permission_words.size()) - 1);
}

// ---- cross-check with protoc ------------------------------------------------

// Runs protoc on `input` and returns its standard output.
std::string protoc(const std::string& mode, const Bytes& input) {
    // Must be a writable array, because mkstemp replaces the X characters in place with the name
    // it created.
    char path[] = "/tmp/bv-control-XXXXXX";
    int fd = mkstemp(path);
    // The returned text matches no expected output, so the caller's comparison fails and shows the
    // reason.
    if (fd < 0) return "<no temporary file>";
    ::close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // protoc reads the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                static_cast<std::streamsize>(input.size()));
    const std::string source = BV_SOURCE_DIR;
    // Standard error is joined to the output, so a complaint from protoc appears in the failed
    // comparison rather than getting lost.
    const std::string command = "protoc " + mode + " -I" + source + "/packages/core/session/proto -I" + source +
                                "/packages/core/crypto/proto control.proto < " + path + " 2>&1";
    // Stays empty if the pipe cannot be opened. Encoded output may contain zero bytes, so it is
    // appended by count and not as a C string.
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    std::remove(path);
    return output;
}

// There is no separate error path: a message printed by protoc comes back as bytes and fails the
// comparison with the expected encoding.
Bytes protoc_encode(const std::string& message, const std::string& text) {
    std::string bytes = protoc("--encode=" + message, bv::base::to_bytes(text));
    return bv::base::to_bytes(bytes);
}

// This is protoc's own text layout, compared character by character. Bytes appear in octal, so
// \314 is 0xCC and \335 is 0xDD, while 0x5A prints as Z and 0x1FF as 511.
const char* const full_hello_text = R"(hello {
  protocol_version: 1
  session_id: "ZZZZZZZZZZZZZZZZ"
  target_partner_id: 123456789
  controller_binding {
    payload: "\n\013"
    key_id: 7
    signature: "\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314\314"
    signer {
      payload: "\001"
      signature: "\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335\335"
    }
  }
  controller_name: "B\303\274ro-PC"
  app_version: "1.2.3"
  requested_permissions: 511
  auth_methods: 2
  auth_methods: 1
  capabilities: "video-h264/1"
  capabilities: "input/1"
  capabilities: "ctrl-as-command/1"
}
)";

TEST(ControlProtoc, HelloWithEverythingSet) {
    Bytes ours = encode_envelope(of(full_hello()));
    EXPECT_EQ(protoc("--decode=bv.session.Envelope", ours), full_hello_text);
    // protoc writes fields in number order with packed auth_methods, as we do.
    EXPECT_EQ(to_hex(protoc_encode("bv.session.Envelope", full_hello_text)), to_hex(ours));
}

// Runs each case both ways. An accepted value of 0 is still printed, because a set member of a
// oneof keeps its presence even at zero; the plain zero in ErrorMessage is not.
TEST(ControlProtoc, RepresentativeMessages) {
    HelloAck refusing;
    refusing.agent_partner_id = 5;
    refusing.result = Refusal{4, 1800};
    HelloAck accepting;
    accepting.agent_name = "host";
    accepting.result = 0u;
    accepting.capabilities = {"cursor-shape/1"};
    const struct {
        Envelope envelope;
        const char* text;
    } cases[] = {
        {of(ErrorMessage{0}), "error_message {\n}\n"},
        {of(refusing), "hello_ack {\n  agent_partner_id: 5\n  refusal {\n    reason: 4\n    retry_after: 1800\n  }\n}\n"},
        {of(accepting), "hello_ack {\n  agent_name: \"host\"\n  accepted: 0\n  capabilities: \"cursor-shape/1\"\n}\n"},
        {of(AuthPasswordFinish{1, {0x00, 0xFF}}), "auth_password_finish {\n  record: 1\n  ke3: \"\\000\\377\"\n}\n"},
        {of(AuthResult{4, 0, 0xFFFFFFFFFFFFFFFF}),
         "auth_result {\n  status: 4\n  retry_after: 18446744073709551615\n}\n"},
        {of(AuthGrant{Signed{}}), "auth_grant {\n  grant {\n  }\n}\n"},
        {Envelope{}, ""},
    };
    for (const auto& c : cases) {
        Bytes ours = encode_envelope(c.envelope);
        EXPECT_EQ(protoc("--decode=bv.session.Envelope", ours), c.text);
        EXPECT_EQ(to_hex(protoc_encode("bv.session.Envelope", c.text)), to_hex(ours)) << c.text;
    }
}

// Decodes a Signed on its own, without an Envelope around it, and checks that the nested signer
// lands in the right field.
TEST(ControlProtoc, SignedWithNestedSigner) {
    Signed envelope({0x08, 0x07}, 7, {0x01, 0x02}, std::make_unique<Signed>(Bytes{0x03}, 0, Bytes{0x04}));
    Bytes ours = bv::crypto::encode_signed(envelope);
    const char* text =
        "payload: \"\\010\\007\"\nkey_id: 7\nsignature: \"\\001\\002\"\nsigner {\n  payload: \"\\003\"\n  "
        "signature: \"\\004\"\n}\n";
    EXPECT_EQ(protoc("--decode=bv.crypto.Signed", ours), text);
}

TEST(ControlProtoc, ProtocEncodingsDecode) {
    // protoc's own encoding decodes to the same values.
    Bytes bytes = protoc_encode("bv.session.Envelope", "hello { auth_methods: [2, 1] capabilities: \"x\" }");
    auto e = decode_envelope(bytes);
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(*e, of(Hello{.auth_methods = {2, 1}, .capabilities = {"x"}}));
}

}  // namespace
