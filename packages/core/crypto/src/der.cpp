/*
 * Reads and writes the DER elements, each a tag, a length and content, from which certificates and
 * key documents are built. Readers take a cursor by reference and move it past one element per
 * call, so consecutive calls walk the fields of a sequence. Writers return complete elements,
 * which callers nest by passing them through concat into another write_der.
 */
#include <bv/crypto/der.hpp>

#include <cstdio>

namespace bv::crypto {

// The returned view points into the cursor's bytes, so that buffer must outlive it. On failure the
// cursor stays where it was.
Result<ByteView> read_der(ByteView& cursor, std::uint8_t tag) {
    const auto bad = std::unexpected(HandshakeError::malformed("DER"));
    if (cursor.size() < 2 || cursor[0] != tag) return bad;
    std::size_t pos = 2;
    std::size_t length = cursor[1];
    if (length >= 0x80) {
        std::size_t n = length - 0x80;
        // The size test comes before cursor[2] is read. A count of zero would be the indefinite
        // form, which DER forbids, and a leading zero byte would make the length longer than
        // necessary.
        if (n < 1 || n > 4 || cursor.size() < 2 + n || cursor[2] == 0x00) return bad;
        length = 0;
        // For 82 01 2C, n is 2, length becomes 0x01 << 8 | 0x2C = 300, and pos ends at 4.
        for (std::size_t i = 0; i < n; ++i) length = length << 8 | cursor[2 + i];
        // Lengths below 128 must use the short form, so 81 7F is refused.
        if (length < 0x80) return bad;
        pos += n;
    }
    // pos is at most cursor.size() here, so the subtraction cannot wrap, whereas pos + length
    // might on a narrow size_t.
    if (cursor.size() - pos < length) return bad;
    ByteView content = cursor.subspan(pos, length);
    cursor = cursor.subspan(pos + length);
    return content;
}

Result<std::uint64_t> read_der_uint(ByteView& cursor) {
    auto content = read_der(cursor, der_tag::integer);
    if (!content) return std::unexpected(content.error());
    const auto bad = std::unexpected(HandshakeError::malformed("DER INTEGER"));
    ByteView c = *content;
    // A first byte of 0x80 or more would mean a negative number.
    if (c.empty() || c[0] >= 0x80) return bad;
    // A leading zero is accepted only when the next byte needs it: 00 80 reads as 128, 00 7F is
    // refused. Dropping it lets values from 2^63 up pass the eight-byte limit.
    if (c[0] == 0x00 && c.size() > 1) {
        if (c[1] < 0x80) return bad;
        c = c.subspan(1);
    }
    if (c.size() > 8) return bad;
    std::uint64_t value = 0;
    for (auto b : c) value = value << 8 | b;
    return value;
}

Bytes write_der(std::uint8_t tag, ByteView content) {
    Bytes out;
    // The 10 covers one tag byte, one length byte and up to eight further length bytes.
    out.reserve(content.size() + 10);
    out.push_back(tag);
    std::size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        int k = 0;
        for (std::size_t l = length; l != 0; l >>= 8) ++k;
        // For length 300, k is 2 and the bytes written are 82 01 2C.
        out.push_back(static_cast<std::uint8_t>(0x80 + k));
        for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    base::append(out, content);
    return out;
}

Bytes concat(std::initializer_list<ByteView> children) {
    // One allocation: callers concatenate secrets too, and a regrown buffer
    // would leave an unwiped copy behind.
    std::size_t size = 0;
    for (ByteView child : children) size += child.size();
    Bytes out;
    out.reserve(size);
    for (ByteView child : children) base::append(out, child);
    return out;
}

Bytes write_der_uint(ByteView big_endian) {
    std::size_t skip = 0;
    while (skip < big_endian.size() && big_endian[skip] == 0) ++skip;
    Bytes content;
    ByteView rest = big_endian.subspan(skip);
    // Zero becomes a single 00 byte, and a top bit that is set gets a 00 in front to keep the
    // number positive: 80 is written as 02 02 00 80.
    if (rest.empty() || rest[0] >= 0x80) content.push_back(0x00);
    base::append(content, rest);
    return write_der(der_tag::integer, content);
}

Bytes write_der_uint(std::uint64_t value) {
    Bytes be;
    base::put_be(be, value);
    return write_der_uint(ByteView(be));
}

Bytes write_der_time(std::uint64_t unix_seconds) {
    // Civil-from-days (proleptic Gregorian), with unsigned day counts since
    // every input is at or after 1970.
    std::uint64_t days = unix_seconds / 86400;
    std::uint64_t rem = unix_seconds % 86400;
    // Years are counted from 1 March, which puts the leap day last. For time 0, era is 4, yoe 369,
    // doy 306 and mp 10, giving day 1, month 1, and 1969 raised to 1970 below.
    std::uint64_t z = days + 719468;
    std::uint64_t era = z / 146097;
    std::uint64_t doe = z - era * 146097;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t y = yoe + era * 400;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t mp = (5 * doy + 2) / 153;
    std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;

    char text[40];
    int n;
    std::uint8_t tag;
    unsigned long long hh = rem / 3600, mi = rem % 3600 / 60, ss = rem % 60;
    // UTCTime holds two year digits, which X.509 reads as 1950 to 2049; later years need the
    // four-digit form.
    if (y >= 1950 && y <= 2049) {
        tag = der_tag::utc_time;
        n = std::snprintf(text, sizeof text, "%02llu%02llu%02llu%02llu%02llu%02lluZ",
                          (unsigned long long)(y % 100), (unsigned long long)m, (unsigned long long)d,
                          hh, mi, ss);
    } else {
        tag = der_tag::generalized_time;
        n = std::snprintf(text, sizeof text, "%04llu%02llu%02llu%02llu%02llu%02lluZ",
                          (unsigned long long)y, (unsigned long long)m, (unsigned long long)d, hh, mi,
                          ss);
    }
    return write_der(tag, base::as_bytes(std::string_view(text, std::size_t(n))));
}

// Writes base-128 groups, highest first, with the top bit set on all but the last: 840 is 6 * 128
// + 72 and becomes 86 48. A 128-bit arc needs at most 19 groups.
void append_oid_arc(unsigned __int128 arc, Bytes& out) {
    std::uint8_t groups[19];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(arc & 0x7f);
        arc >>= 7;
    } while (arc != 0);
    for (int i = count - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(groups[i] | (i != 0 ? 0x80 : 0x00)));
}

}  // namespace bv::crypto
