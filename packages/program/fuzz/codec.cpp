// Message codec: values, method calls and replies from arbitrary bytes.
// What decodes must encode back to bytes that decode to the same thing
// (compared encoded, as a NaN is not equal to itself).

#include <bv/program/codec.hpp>

#include <cstdlib>

using namespace bv::program;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto v = decode_value(in)) {
        auto again = decode_value(encode_value(*v));
        if (!again || encode_value(*again) != encode_value(*v)) std::abort();
        (void)describe(*v);
    }
    if (auto c = decode_call(in)) {
        auto again = decode_call(encode_call(*c));
        if (!again || encode_call(*again) != encode_call(*c)) std::abort();
    }
    if (auto r = decode_reply(in)) {
        auto again = decode_reply(encode_reply(*r));
        if (!again || encode_reply(*again) != encode_reply(*r)) std::abort();
    }
    return 0;
}
