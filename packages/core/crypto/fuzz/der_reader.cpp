// Reads DER elements and INTEGERs from arbitrary bytes. The reader accepts
// only canonical encodings, so whatever it accepts must re-encode to exactly
// the bytes it consumed.

#include <bv/crypto/der.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace bv::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t tag = data[0];
    ByteView input(data + 1, size - 1);

    ByteView cursor = input;
    while (!cursor.empty()) {
        ByteView before = cursor;
        auto content = read_der(cursor, tag);
        if (!content) break;
        const std::size_t used = before.size() - cursor.size();
        Bytes again = write_der(tag, *content);
        if (again.size() != used || !std::ranges::equal(again, before.first(used))) __builtin_trap();
    }

    cursor = input;
    while (!cursor.empty()) {
        ByteView before = cursor;
        auto value = read_der_uint(cursor);
        if (!value) break;
        const std::size_t used = before.size() - cursor.size();
        Bytes again = write_der_uint(*value);
        if (again.size() != used || !std::ranges::equal(again, before.first(used))) __builtin_trap();
    }
    return 0;
}
