#include "bv/program/codec.hpp"

#include <bit>
#include <cstring>
#include <cstdio>

namespace bv::program {

namespace {

enum Tag : std::uint8_t {
    tag_null = 0,
    tag_true = 1,
    tag_false = 2,
    tag_int32 = 3,
    tag_int64 = 4,
    tag_float64 = 6,
    tag_string = 7,
    tag_bytes = 8,
    tag_list = 12,
    tag_map = 13,
};

class Writer {
public:
    Bytes out;
    void byte(std::uint8_t b) { out.push_back(b); }
    template <typename T>
    void fixed(T v) {
        static_assert(std::endian::native == std::endian::little);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), p, p + sizeof v);
    }
    void size(std::size_t n) {
        if (n < 254) {
            byte(std::uint8_t(n));
        } else if (n <= 0xffff) {
            byte(254);
            fixed(std::uint16_t(n));
        } else {
            byte(255);
            fixed(std::uint32_t(n));
        }
    }
    void raw(const void* p, std::size_t n) {
        size(n);
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void value(const Value& v) {
        std::visit(
            [this]<typename T>(const T& x) {
                if constexpr (std::is_same_v<T, std::monostate>) {
                    byte(tag_null);
                } else if constexpr (std::is_same_v<T, bool>) {
                    byte(x ? tag_true : tag_false);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    byte(tag_int32);
                    fixed(x);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    byte(tag_int64);
                    fixed(x);
                } else if constexpr (std::is_same_v<T, double>) {
                    byte(tag_float64);
                    fixed(x);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    byte(tag_string);
                    raw(x.data(), x.size());
                } else if constexpr (std::is_same_v<T, Bytes>) {
                    byte(tag_bytes);
                    raw(x.data(), x.size());
                } else if constexpr (std::is_same_v<T, List>) {
                    byte(tag_list);
                    size(x.size());
                    for (const Value& item : x) value(item);
                } else {
                    byte(tag_map);
                    size(x.size());
                    for (const auto& [k, item] : x) {
                        value(k);
                        value(item);
                    }
                }
            },
            v.data);
    }
};

bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    bool done() const { return pos_ == in_.size(); }

    CodecResult<std::uint8_t> byte() {
        if (pos_ >= in_.size()) return fail("the message ends early");
        return in_[pos_++];
    }
    template <typename T>
    CodecResult<T> fixed() {
        if (in_.size() - pos_ < sizeof(T)) return fail("the message ends early");
        T v;
        std::memcpy(&v, in_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    CodecResult<std::size_t> size() {
        auto b = byte();
        if (!b) return std::unexpected(b.error());
        if (*b < 254) return *b;
        if (*b == 254) {
            auto v = fixed<std::uint16_t>();
            if (!v) return std::unexpected(v.error());
            return *v;
        }
        auto v = fixed<std::uint32_t>();
        if (!v) return std::unexpected(v.error());
        return *v;
    }
    CodecResult<std::span<const std::uint8_t>> raw() {
        auto n = size();
        if (!n) return std::unexpected(n.error());
        if (in_.size() - pos_ < *n) return fail("a text or byte run is longer than the message");
        auto s = in_.subspan(pos_, *n);
        pos_ += *n;
        return s;
    }
    CodecResult<std::string> string() {
        auto s = raw();
        if (!s) return std::unexpected(s.error());
        if (!valid_utf8(*s)) return fail("a text is not UTF-8");
        return std::string(s->begin(), s->end());
    }
    CodecResult<Value> value(int depth = 0) {
        if (depth > max_depth) return fail("values nest too deep");
        auto tag = byte();
        if (!tag) return std::unexpected(tag.error());
        switch (*tag) {
        case tag_null:
            return Value();
        case tag_true:
            return Value(true);
        case tag_false:
            return Value(false);
        case tag_int32:
            return wrap(fixed<std::int32_t>());
        case tag_int64:
            return wrap(fixed<std::int64_t>());
        case tag_float64:
            return wrap(fixed<double>());
        case tag_string:
            return wrap(string());
        case tag_bytes: {
            auto s = raw();
            if (!s) return std::unexpected(s.error());
            return Value(Bytes(s->begin(), s->end()));
        }
        case tag_list: {
            auto n = size();
            if (!n) return std::unexpected(n.error());
            // Each value takes at least one byte: a count past the rest of
            // the message is a lie, and reserving it would be a memory bomb.
            if (*n > in_.size() - pos_) return fail("a list counts more items than the message holds");
            List items;
            items.reserve(*n);
            for (std::size_t i = 0; i < *n; ++i) {
                auto item = value(depth + 1);
                if (!item) return item;
                items.push_back(std::move(*item));
            }
            return Value(std::move(items));
        }
        case tag_map: {
            auto n = size();
            if (!n) return std::unexpected(n.error());
            if (*n > (in_.size() - pos_) / 2) return fail("a map counts more entries than the message holds");
            Map entries;
            entries.reserve(*n);
            for (std::size_t i = 0; i < *n; ++i) {
                auto k = value(depth + 1);
                if (!k) return k;
                auto item = value(depth + 1);
                if (!item) return item;
                entries.emplace_back(std::move(*k), std::move(*item));
            }
            return Value(std::move(entries));
        }
        default:
            return fail("unknown value tag " + std::to_string(*tag));
        }
    }

    static std::unexpected<CodecError> fail(std::string what) { return std::unexpected(CodecError{std::move(what)}); }

private:
    template <typename T>
    static CodecResult<Value> wrap(CodecResult<T> r) {
        if (!r) return std::unexpected(r.error());
        return Value(std::move(*r));
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

CodecResult<void> at_end(const Reader& r) {
    if (!r.done()) return Reader::fail("bytes follow the message");
    return {};
}

}  // namespace

Bytes encode_value(const Value& v) {
    Writer w;
    w.value(v);
    return std::move(w.out);
}

CodecResult<Value> decode_value(std::span<const std::uint8_t> in) {
    Reader r(in);
    auto v = r.value();
    if (!v) return v;
    if (auto end = at_end(r); !end) return std::unexpected(end.error());
    return v;
}

Bytes encode_call(const MethodCall& call) {
    Writer w;
    w.value(Value(call.method));
    w.value(call.argument);
    return std::move(w.out);
}

CodecResult<MethodCall> decode_call(std::span<const std::uint8_t> in) {
    Reader r(in);
    auto name = r.value();
    if (!name) return std::unexpected(name.error());
    const std::string* method = name->get<std::string>();
    if (!method) return Reader::fail("a method call does not start with its name");
    auto argument = r.value();
    if (!argument) return std::unexpected(argument.error());
    if (auto end = at_end(r); !end) return std::unexpected(end.error());
    return MethodCall{std::move(*method), std::move(*argument)};
}

Bytes encode_reply(const Reply& reply) {
    Writer w;
    if (const Value* v = std::get_if<Value>(&reply)) {
        w.byte(0);
        w.value(*v);
    } else if (const ReplyError* e = std::get_if<ReplyError>(&reply)) {
        w.byte(1);
        w.value(Value(e->code));
        w.value(e->message.empty() ? Value() : Value(e->message));
        w.value(e->details);
    }
    return std::move(w.out);
}

CodecResult<Reply> decode_reply(std::span<const std::uint8_t> in) {
    if (in.empty()) return Reply(NotImplemented{});
    Reader r(in);
    auto kind = r.byte();
    if (!kind) return std::unexpected(kind.error());
    Reply reply;
    if (*kind == 0) {
        auto v = r.value();
        if (!v) return std::unexpected(v.error());
        reply = std::move(*v);
    } else if (*kind == 1) {
        auto code = r.value();
        if (!code) return std::unexpected(code.error());
        auto message = r.value();
        if (!message) return std::unexpected(message.error());
        auto details = r.value();
        if (!details) return std::unexpected(details.error());
        const std::string* c = code->get<std::string>();
        const std::string* m = message->get<std::string>();
        if (!c || !(m || message->is_null())) return Reader::fail("an error reply's code or message is not a text");
        reply = ReplyError{*c, m ? *m : std::string(), std::move(*details)};
    } else {
        return Reader::fail("unknown reply kind " + std::to_string(*kind));
    }
    if (auto end = at_end(r); !end) return std::unexpected(end.error());
    return reply;
}

std::optional<std::int64_t> as_int64(const Value& v) {
    if (const auto* i = v.get<std::int32_t>()) return std::int64_t(*i);
    if (const auto* i = v.get<std::int64_t>()) return *i;
    return std::nullopt;
}

std::string describe(const Value& v) {
    return std::visit(
        []<typename T>(const T& x) -> std::string {
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
                return std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.17g", x);
                return buf;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return "\"" + x + "\"";
            } else if constexpr (std::is_same_v<T, Bytes>) {
                // Appended: GCC 12 at -O3 reports a false overlap (-Wrestrict)
                // in `"<" + std::to_string(...)`.
                std::string s = "<";
                s += std::to_string(x.size());
                s += " bytes>";
                return s;
            } else if constexpr (std::is_same_v<T, List>) {
                std::string s = "[";
                for (std::size_t i = 0; i < x.size(); ++i) s += (i ? ", " : "") + describe(x[i]);
                return s + "]";
            } else {
                std::string s = "{";
                for (std::size_t i = 0; i < x.size(); ++i)
                    s += (i ? ", " : "") + describe(x[i].first) + ": " + describe(x[i].second);
                return s + "}";
            }
        },
        v.data);
}

}  // namespace bv::program
