/*
 * Walks a DER certificate by its structure, cutting out the fields a verifier needs while checking
 * encoding but no signature. parse_certificate opens the outer SEQUENCE and gives its content to
 * certificate(), which calls one helper per field. The helpers share a convention: they take a
 * cursor by reference, move it past what they read and return a view of the content or of the
 * whole element. Nested structures get a cursor of their own that must end up empty, so the order
 * of reads is the order of the fields. parse_time turns the validity strings into seconds since
 * 1970.
 */
#include <bv/crypto/der.hpp>
#include <bv/crypto/x509.hpp>

#include <optional>

namespace bv::crypto::x509 {
namespace {

// Private to the walker: every failure collapses into one error at the end.
struct Fault {};
template <typename T>
using Step = std::expected<T, Fault>;
constexpr auto fault = std::unexpected(Fault{});

Step<ByteView> element(ByteView& cursor, std::uint8_t tag) {
    auto content = read_der(cursor, tag);
    // read_der's own error is dropped here; parse_certificate reports one text for them all.
    if (!content) return fault;
    return *content;
}

// What a walk from `start` to `cursor` went over.
ByteView consumed(ByteView start, ByteView cursor) { return start.first(start.size() - cursor.size()); }

// The whole element (tag, length, content) at the front of `cursor`.
Step<ByteView> whole_element(ByteView& cursor, std::uint8_t tag) {
    // Kept because element() moves the cursor; the drop in size tells how long the element was,
    // header included. With 04 01 FF 05 one byte is left of four, so the first three are returned.
    ByteView start = cursor;
    if (!element(cursor, tag)) return fault;
    return consumed(start, cursor);
}

// Any element with a single-byte tag (multi-byte tag numbers are refused).
Step<ByteView> any_element(ByteView& cursor) {
    // Low tag bits that are all ones announce a tag number continued in later bytes, while
    // read_der compares a single byte. The empty test has to come first because cursor[0] is read
    // next.
    if (cursor.empty() || (cursor[0] & 0x1F) == 0x1F) return fault;
    return element(cursor, cursor[0]);
}

bool peek(ByteView cursor, std::uint8_t tag) { return !cursor.empty() && cursor[0] == tag; }

// Minimal two's-complement INTEGER content of any length.
bool minimal_integer(ByteView c) {
    if (c.empty()) return false;
    // A leading 00 is allowed only to keep the next byte from reading as a sign, and a leading FF
    // only for the opposite reason: 00 80 is 128 and passes, 00 7F is refused, FF 7F is -129 and
    // passes, FF 80 is refused. A lone 00 is zero.
    if (c.size() > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80)))
        return false;
    return true;
}

bool valid_oid(ByteView c) {
    // The top bit of an arc byte means that more bytes follow, so a last byte with it set is an
    // arc cut short.
    if (c.empty() || (c.back() & 0x80) != 0) return false;
    bool arc_start = true;
    for (auto b : c) {
        if (arc_start && b == 0x80) return false;  // padded arc
        arc_start = (b & 0x80) == 0;
    }
    return true;
}

Step<ByteView> oid(ByteView& cursor) {
    auto c = element(cursor, der_tag::oid);
    if (!c || !valid_oid(*c)) return fault;
    return *c;
}

// AlgorithmIdentifier: SEQUENCE { OID, parameters ANY OPTIONAL }.
Step<ByteView> algorithm_identifier(ByteView& cursor) {
    ByteView start = cursor;
    auto body = element(cursor, der_tag::sequence);
    if (!body) return fault;
    ByteView inner = *body;
    if (!oid(inner)) return fault;
    // After the OID comes either nothing or exactly one element, whose content is not looked at.
    if (!inner.empty() && !any_element(inner)) return fault;
    if (!inner.empty()) return fault;
    return consumed(start, cursor);
}

// BIT STRING content after its unused-bits byte; DER wants unused bits zero.
Step<ByteView> bit_string(ByteView& cursor, std::uint8_t tag) {
    auto c = element(cursor, tag);
    if (!c || c->empty()) return fault;
    std::uint8_t unused = (*c)[0];
    // The count covers padding bits in the last byte, so it is at most 7, and must be 0 when no
    // byte follows it.
    if (unused > 7 || (unused != 0 && c->size() == 1)) return fault;
    // With 3 unused bits the mask is 7: a last byte of A8 passes and A9 is refused.
    if (unused != 0 && (c->back() & ((1u << unused) - 1)) != 0) return fault;
    return c->subspan(1);
}

// Name: SEQUENCE OF SET OF SEQUENCE { type OID, value ANY }.
Step<ByteView> name(ByteView& cursor) {
    ByteView start = cursor;
    auto rdns = element(cursor, der_tag::sequence);
    if (!rdns) return fault;
    ByteView r = *rdns;
    while (!r.empty()) {
        // A Name without entries passes, but a SET inside it needs at least one attribute.
        auto set = element(r, der_tag::set);
        if (!set || set->empty()) return fault;
        ByteView s = *set;
        while (!s.empty()) {
            auto attribute = element(s, der_tag::sequence);
            if (!attribute) return fault;
            ByteView a = *attribute;
            if (!oid(a) || !any_element(a) || !a.empty()) return fault;
        }
    }
    return consumed(start, cursor);
}

Step<std::uint64_t> validity_time(ByteView& cursor) {
    if (cursor.empty()) return fault;
    std::uint8_t tag = cursor[0];
    if (tag != der_tag::utc_time && tag != der_tag::generalized_time) return fault;
    auto c = element(cursor, tag);
    if (!c) return fault;
    // The tag goes along because it decides how many year digits parse_time expects.
    auto seconds = parse_time(tag, *c);
    if (!seconds) return fault;
    return *seconds;
}

// SubjectPublicKeyInfo: SEQUENCE { AlgorithmIdentifier, BIT STRING }.
Step<ByteView> subject_public_key_info(ByteView& cursor) {
    ByteView start = cursor;
    auto body = element(cursor, der_tag::sequence);
    if (!body) return fault;
    ByteView inner = *body;
    // Both calls read from the same cursor, and the left-to-right order of || puts the algorithm
    // before the key bits.
    if (!algorithm_identifier(inner) || !bit_string(inner, der_tag::bit_string) || !inner.empty())
        return fault;
    return consumed(start, cursor);
}

// Extension: SEQUENCE { OID, critical BOOLEAN DEFAULT FALSE, OCTET STRING }.
Step<Extension> extension(ByteView& cursor) {
    auto body = element(cursor, der_tag::sequence);
    if (!body) return fault;
    ByteView inner = *body;
    Extension ext;
    auto id = oid(inner);
    if (!id) return fault;
    ext.oid = *id;
    if (peek(inner, der_tag::boolean)) {
        auto flag = element(inner, der_tag::boolean);
        // A DER BOOLEAN is one byte, 00 or FF; a value such as 01 is refused.
        if (!flag || flag->size() != 1 || ((*flag)[0] != 0x00 && (*flag)[0] != 0xFF)) return fault;
        ext.critical = (*flag)[0] == 0xFF;
    }
    auto value = element(inner, der_tag::octet_string);
    if (!value || !inner.empty()) return fault;
    ext.value = *value;
    return ext;
}

Step<Certificate> certificate(ByteView body) {
    Certificate cert;
    // Kept with tag and length, since the certificate's signature covers the whole element and not
    // just its content.
    auto tbs = whole_element(body, der_tag::sequence);
    if (!tbs) return fault;
    cert.tbs = *tbs;
    ByteView t = *tbs;
    t = *element(t, der_tag::sequence);  // cannot fail: just read

    if (peek(t, der_tag::context0)) {
        auto wrapper = element(t, der_tag::context0);
        if (!wrapper) return fault;
        ByteView w = *wrapper;
        auto version = read_der_uint(w);
        if (!version || !w.empty()) return fault;
        // The number is stored without a range check, so a v2 certificate parses and the caller
        // has to judge the version.
        cert.version = *version;
    }
    auto serial = element(t, der_tag::integer);
    if (!serial || !minimal_integer(*serial)) return fault;
    cert.serial = *serial;
    if (!algorithm_identifier(t)) return fault;
    auto issuer = name(t);
    if (!issuer) return fault;
    cert.issuer = *issuer;

    auto validity = element(t, der_tag::sequence);
    if (!validity) return fault;
    ByteView v = *validity;
    auto not_before = validity_time(v);
    // If the first time fails, its failure is passed on and the second is not read, so the one
    // test of not_after below covers both.
    auto not_after = not_before ? validity_time(v) : not_before;
    if (!not_after || !v.empty()) return fault;
    cert.not_before = *not_before;
    cert.not_after = *not_after;

    auto subject = name(t);
    if (!subject) return fault;
    cert.subject = *subject;
    auto spki = subject_public_key_info(t);
    if (!spki) return fault;
    cert.subject_public_key_info = *spki;

    // Unique identifiers: [1] and [2] IMPLICIT BIT STRING.
    if (peek(t, der_tag::context1_primitive) && !bit_string(t, der_tag::context1_primitive))
        return fault;
    if (peek(t, der_tag::context2_primitive) && !bit_string(t, der_tag::context2_primitive))
        return fault;
    if (peek(t, der_tag::context3)) {
        auto wrapper = element(t, der_tag::context3);
        if (!wrapper) return fault;
        ByteView w = *wrapper;
        auto list = element(w, der_tag::sequence);
        // A wrapper around an empty list is refused; a certificate without extensions leaves the
        // wrapper out.
        if (!list || !w.empty() || list->empty()) return fault;
        ByteView l = *list;
        while (!l.empty()) {
            auto ext = extension(l);
            if (!ext) return fault;
            // Repeated and unknown critical extensions are kept in their order, for the caller to
            // decide on.
            cert.extensions.push_back(*ext);
        }
    }
    // Fields out of order or given twice were not consumed above and are caught here.
    if (!t.empty()) return fault;

    auto algorithm = algorithm_identifier(body);
    if (!algorithm) return fault;
    cert.signature_algorithm = *algorithm;
    auto signature = bit_string(body, der_tag::bit_string);
    if (!signature || !body.empty()) return fault;
    cert.signature = *signature;
    return cert;
}

bool is_leap(std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given proleptic Gregorian date (y >= 1970).
std::uint64_t days_from_civil(std::uint64_t y, unsigned m, unsigned d) {
    // Years start in March, which puts the leap day last; January and February count towards the
    // year before.
    y -= m <= 2 ? 1 : 0;
    std::uint64_t era = y / 400;
    std::uint64_t yoe = y - era * 400;
    std::uint64_t mp = m > 2 ? m - 3 : m + 9;
    // Days before the month, counted from March, plus the day. For 2000-02-29, mp is 11 and this
    // gives 337 + 28 = 365.
    std::uint64_t doy = (153 * mp + 2) / 5 + d - 1;
    std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the count for 1970-01-01. The subtraction
    // cannot wrap because parse_time refuses earlier years.
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::uint64_t> parse_time(std::uint8_t tag, ByteView c) {
    std::size_t year_digits;
    if (tag == der_tag::utc_time) year_digits = 2;
    else if (tag == der_tag::generalized_time) year_digits = 4;
    else return std::nullopt;
    // Five two-digit fields and the Z make 11, so UTCTime has 13 characters and GeneralizedTime
    // 15. Fractions and zone offsets do not fit.
    if (c.size() != year_digits + 11 || c.back() != 'Z') return std::nullopt;
    // Must run before number(), which subtracts '0' without looking.
    for (std::size_t i = 0; i + 1 < c.size(); ++i)
        if (c[i] < '0' || c[i] > '9') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t digits) {
        unsigned v = 0;
        for (std::size_t i = 0; i < digits; ++i) v = v * 10 + unsigned(c[at + i] - '0');
        return v;
    };
    unsigned year = number(0, year_digits);
    if (year_digits == 2) {
        // 49 becomes 2049 and 50 becomes 1950; 50 to 69 are then refused below as before 1970.
        year += year < 50 ? 2000 : 1900;
    } else if (year >= 1950 && year <= 2049) {
        return std::nullopt;  // these years must be UTCTime
    }
    std::size_t p = year_digits;
    unsigned month = number(p, 2), day = number(p + 2, 2);
    unsigned hour = number(p + 4, 2), minute = number(p + 6, 2), second = number(p + 8, 2);
    static constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes month_days on the next line.
    if (year < 1970 || month < 1 || month > 12 || day < 1) return std::nullopt;
    if (day > month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

Result<Parsed> parse_certificate(ByteView der) {
    ByteView cursor = der;
    auto body = read_der(cursor, der_tag::sequence);
    if (!body) return std::unexpected(HandshakeError::malformed("certificate"));
    auto cert = certificate(*body);
    if (!cert) return std::unexpected(HandshakeError::malformed("certificate"));
    // Bytes after the certificate are no error here; they are handed back as the rest.
    return Parsed{std::move(*cert), cursor};
}

}  // namespace bv::crypto::x509
