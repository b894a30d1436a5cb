/*
 * Encodes and decodes the protobuf wire format without generated code. The writer emits keys,
 * varints and length-prefixed bytes, or merely counts them when it has no output buffer. The
 * reader walks a view of the input: next_key stores the current key, then one read, append, nested
 * or skip call consumes its value. Errors are returned as values naming the message and field, and
 * nested messages and skipped groups share one depth limit.
 */
#include <bv/base/protobuf.hpp>

#include <bv/base/utf8.hpp>

namespace bv::base {

std::string DecodeError::display() const {
    std::string text(what);
    text += " in ";
    text += message;
    // Field 0 is not a legal number, so it stands for an error met before a field was known.
    if (field != 0) text += " field " + std::to_string(field);
    return text;
}

std::optional<std::size_t> utf8_scalar_count(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        const auto c = utf8_next(text);
        if (!c.well_formed) return std::nullopt;
        text.remove_prefix(c.length);
        ++count;
    }
    return count;
}

// Gives the byte length of the first max_scalars characters, or of the whole text if it is
// shorter. Only that prefix is checked for well-formedness. With a limit of 2, "éab" gives 3
// bytes.
std::optional<std::size_t> utf8_prefix_size(std::string_view text, std::size_t max_scalars) {
    std::size_t size = 0;
    for (std::size_t count = 0; count < max_scalars && size < text.size(); ++count) {
        const auto c = utf8_next(text.substr(size));
        if (!c.well_formed) return std::nullopt;
        size += c.length;
    }
    return size;
}

std::size_t varint_size(std::uint64_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// ---- writer -----------------------------------------------------------------

void ProtoWriter::raw(ByteView bytes) {
    // Without out_ only size_ advances, so running the same calls twice can first measure a
    // message and then write it.
    if (out_) append(*out_, bytes);
    size_ += bytes.size();
}

// Seven bits go out per byte, lowest first, with the top bit set on all but the last: 300 becomes
// AC 02. Ten bytes are enough for 64 bits.
void ProtoWriter::varint(std::uint64_t value) {
    std::uint8_t buffer[10];
    std::size_t n = 0;
    while (value >= 0x80) {
        buffer[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    buffer[n++] = static_cast<std::uint8_t>(value);
    raw({buffer, n});
}

void ProtoWriter::key(std::uint32_t field, WireType type) {
    // The low three bits hold the wire type, so field 5 with type Len (2) gives 5 << 3 | 2 = 0x2A.
    varint((std::uint64_t{field} << 3) | static_cast<std::uint8_t>(type));
}

// Writes key and length even for an empty value, which keeps an empty element or message present
// on the wire.
void ProtoWriter::bytes_always(std::uint32_t field, ByteView value) {
    key(field, WireType::Len);
    varint(value.size());
    raw(value);
}

void ProtoWriter::packed_field(std::uint32_t field, std::span<const std::uint32_t> values) {
    if (values.empty()) return;
    // The length precedes the values, so it is summed beforehand: 1 and 300 take 1 + 2 = 3 bytes.
    std::size_t length = 0;
    for (auto v : values) length += varint_size(v);
    key(field, WireType::Len);
    varint(length);
    for (auto v : values) varint(v);
}

// ---- reader -----------------------------------------------------------------

Decoded<std::uint64_t> ProtoReader::raw_varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        // in_ moves only when a whole varint was read, so a failure leaves the position where it
        // was.
        if (i == in_.size()) return error("truncated varint");
        const std::uint8_t byte = in_[i];
        // The tenth byte carries bit 63 only.
        if (i == 9 && (byte & 0x7F) > 1) {
            if (byte & 0x80) return error("varint longer than ten bytes");
            return error("varint beyond 64 bits");
        }
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if (!(byte & 0x80)) {
            in_ = in_.subspan(i + 1);
            return value;
        }
    }
    // Reached when the tenth byte holds at most bit 63 but still has its continuation bit set.
    return error("varint longer than ten bytes");
}

Decoded<ProtoKey> ProtoReader::raw_key() {
    auto raw = raw_varint();
    if (!raw) return std::unexpected(raw.error());
    // The limit is on the value, not on the byte count: a small key padded with 80 bytes still
    // passes.
    if (*raw > 0xFFFFFFFFu) return error("key beyond 32 bits");
    const auto field = static_cast<std::uint32_t>(*raw >> 3);
    const auto type = static_cast<std::uint8_t>(*raw & 7);
    if (field == 0) return error("field number 0");
    // The field is given explicitly because key_ does not hold this key yet; inside a skipped
    // group it still names the group.
    if (type > 5) return std::unexpected(DecodeError{"invalid wire type", message_, field});
    return ProtoKey{field, static_cast<WireType>(type)};
}

Decoded<std::optional<ProtoKey>> ProtoReader::next_key() {
    // Cleared first, so an error in the key itself is not blamed on the previous field. An empty
    // optional means the input ended cleanly between fields.
    key_ = {};
    if (in_.empty()) return std::optional<ProtoKey>{};
    auto key = raw_key();
    if (!key) return std::unexpected(key.error());
    key_ = *key;
    // Group contents are consumed when the group is skipped, so an end key
    // met here has no start.
    if (key_.type == WireType::EndGroup) return error("end group without start");
    return std::optional<ProtoKey>{key_};
}

DecodeStatus ProtoReader::expect(WireType type) const {
    if (key_.type != type) return error("wrong wire type");
    return {};
}

Decoded<ByteView> ProtoReader::length_delimited() {
    if (auto ok = expect(WireType::Len); !ok) return std::unexpected(ok.error());
    return take_length();
}

// Does not look at key_, because skip_value also calls it for fields within a group, whose keys
// are not stored there. The result is a view into the input, not a copy.
Decoded<ByteView> ProtoReader::take_length() {
    auto length = raw_varint();
    if (!length) return std::unexpected(length.error());
    // Compared while still 64 bits wide, before the cast to size_t could shorten a huge length.
    if (*length > in_.size()) return error("length past end of input");
    ByteView value = in_.first(static_cast<std::size_t>(*length));
    in_ = in_.subspan(value.size());
    return value;
}

DecodeStatus ProtoReader::read(std::uint64_t& value) {
    if (auto ok = expect(WireType::Varint); !ok) return ok;
    auto v = raw_varint();
    if (!v) return std::unexpected(v.error());
    value = *v;
    return {};
}

DecodeStatus ProtoReader::read(std::uint32_t& value) {
    std::uint64_t wide = 0;
    if (auto ok = read(wide); !ok) return ok;
    // Keeps the low 32 bits, so a ten-byte varint of all ones reads as 0xFFFFFFFF rather than
    // failing.
    value = static_cast<std::uint32_t>(wide);
    return {};
}

DecodeStatus ProtoReader::read(Bytes& value) {
    auto v = length_delimited();
    if (!v) return std::unexpected(v.error());
    value.assign(v->begin(), v->end());
    return {};
}

DecodeStatus ProtoReader::read(std::string& value) {
    auto v = length_delimited();
    if (!v) return std::unexpected(v.error());
    std::string_view text = as_chars(*v);
    // Checked before assigning, so ill-formed text leaves value untouched.
    if (!utf8_scalar_count(text)) return error("invalid UTF-8");
    value.assign(text);
    return {};
}

DecodeStatus ProtoReader::append(std::vector<std::string>& values) {
    std::string value;
    if (auto ok = read(value); !ok) return ok;
    values.push_back(std::move(value));
    return {};
}

// Takes both encodings of a repeated number, one varint per key or a packed run, and adds to what
// is already there. If a packed run breaks off, the entries before the break stay in values.
DecodeStatus ProtoReader::append(std::vector<std::uint32_t>& values) {
    if (key_.type == WireType::Varint) {
        std::uint32_t value = 0;
        if (auto ok = read(value); !ok) return ok;
        values.push_back(value);
        return {};
    }
    auto packed = length_delimited();
    if (!packed) return std::unexpected(packed.error());
    // Read the packed varints with this reader's rules and position.
    ByteView rest = in_;
    // Narrowing in_ to the packed body stops a varint from running on into the next field; both
    // exits must put rest back.
    in_ = *packed;
    while (!in_.empty()) {
        auto v = raw_varint();
        if (!v) {
            in_ = rest;
            return std::unexpected(v.error());
        }
        values.push_back(static_cast<std::uint32_t>(*v));
    }
    in_ = rest;
    return {};
}

// The body is consumed from this reader at once, so the parent continues after it however much the
// child reads.
Decoded<ProtoReader> ProtoReader::nested(std::string_view message) {
    auto body = length_delimited();
    if (!body) return std::unexpected(body.error());
    if (depth_ + 1 > proto_max_depth) return error("nesting deeper than 100 levels");
    return ProtoReader(*body, message, depth_ + 1);
}

DecodeStatus ProtoReader::skip() { return skip_value(key_, depth_); }

// Calls itself for the fields of a group and passes the depth along, since depth_ does not change
// while skipping. The inner keys stay out of key_, so an unfinished group is reported under the
// field being skipped.
DecodeStatus ProtoReader::skip_value(ProtoKey key, unsigned depth) {
    switch (key.type) {
        case WireType::Varint:
            if (auto v = raw_varint(); !v) return std::unexpected(v.error());
            return {};
        case WireType::Fixed64:
        case WireType::Fixed32: {
            const std::size_t width = key.type == WireType::Fixed64 ? 8 : 4;
            if (in_.size() < width) return error("fixed-width value past end of input");
            in_ = in_.subspan(width);
            return {};
        }
        case WireType::Len:
            if (auto v = take_length(); !v) return std::unexpected(v.error());
            return {};
        case WireType::StartGroup: {
            if (depth + 1 > proto_max_depth) return error("nesting deeper than 100 levels");
            for (;;) {
                if (in_.empty()) return error("group without end");
                auto inner = raw_key();
                if (!inner) return std::unexpected(inner.error());
                if (inner->type == WireType::EndGroup) {
                    // Groups carry no length; only an end key with the same field number closes
                    // one.
                    if (inner->field != key.field) return error("end group of another group");
                    return {};
                }
                if (auto ok = skip_value(*inner, depth + 1); !ok) return ok;
            }
        }
        case WireType::EndGroup:
            return error("end group without start");
    }
    return error("invalid wire type");
}

}  // namespace bv::base
