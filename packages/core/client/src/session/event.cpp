#include <bv/client/session/event.hpp>

#include <bv/base/utf8.hpp>

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace bv::client {

namespace {

namespace ev = session_event;

void put_text(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    while (!text.empty()) {
        const auto c = base::utf8_next(text);
        if (!c.well_formed) {
            base::put_utf8(out, c.code);
        } else if (c.length > 1) {
            out.append(text.substr(0, c.length));
        } else {
            switch (const char b = text[0]) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(b) < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[b >> 4]);
                    out.push_back(hex[b & 0xF]);
                } else {
                    out.push_back(b);
                }
            }
        }
        text.remove_prefix(c.length);
    }
    out.push_back('"');
}

// The shortest digits that read back to `value`, laid out plainly for
// magnitudes from 1e-5 to below 1e16 (whole numbers with ".0") and as
// digits with an exponent beyond them.
void put_real(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc()) {
        out += "null";
        return;
    }
    std::string_view form(buffer, std::size_t(end - buffer));  // "-d.ddde+XX"
    if (form.front() == '-') {
        out.push_back('-');
        form.remove_prefix(1);
    }
    const auto e = form.find('e');
    int exponent = 0;
    std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), form.data() + form.size(), exponent);
    std::string digits;
    for (char c : form.substr(0, e))
        if (c != '.') digits.push_back(c);
    const int length = int(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= 16) {
        out += digits;
        out.append(std::size_t(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, std::size_t(point));
        out.push_back('.');
        out.append(digits, std::size_t(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(exponent);
    }
}

// The object's fields in the order they are put.
class Object {
public:
    explicit Object(std::string_view name) {
        out_ = "{\"event\":";
        put_text(out_, name);
    }
    Object& text(std::string_view key, std::string_view value) {
        put_text(start(key), value);
        return *this;
    }
    Object& number(std::string_view key, std::uint32_t value) {
        start(key) += std::to_string(value);
        return *this;
    }
    Object& real(std::string_view key, double value) {
        put_real(start(key), value);
        return *this;
    }
    Object& flag(std::string_view key, bool value) {
        start(key) += value ? "true" : "false";
        return *this;
    }
    std::string done() {
        out_.push_back('}');
        return std::move(out_);
    }

private:
    std::string& start(std::string_view key) {
        out_.push_back(',');
        put_text(out_, key);
        out_.push_back(':');
        return out_;
    }
    std::string out_;
};

std::string_view transport_name(lan::Transport t) { return t == lan::Transport::Quic ? "Quic" : "Tcp"; }

std::string_view trust_name(ev::Trust t) {
    switch (t) {
    case ev::Trust::Pinned: return "pinned";
    case ev::Trust::Bound: return "bound";
    case ev::Trust::Unknown: break;
    }
    return "unknown";
}

std::string_view by_name(ev::EndedBy by) {
    switch (by) {
    case ev::EndedBy::You: return "you";
    case ev::EndedBy::Them: return "them";
    case ev::EndedBy::Lost: break;
    }
    return "lost";
}

std::string written(const ev::Status& e) { return Object("status").text("text", e.text).done(); }
std::string written(const ev::Open& e) {
    return Object("open")
        .number("permissions", e.permissions)
        .text("transport", transport_name(e.transport))
        .text("address", e.address)
        .text("computer", e.computer)
        .text("trust", trust_name(e.trust))
        .done();
}
std::string written(const ev::IdentityChanged& e) {
    return Object("identity_changed").text("pinned", e.pinned).text("now", e.now).done();
}
std::string written(const ev::Ended& e) {
    return Object("ended").text("by", by_name(e.by)).number("reason", e.reason).text("text", e.text).done();
}
std::string written(const ev::Failed& e) { return Object("failed").number("code", e.code).text("text", e.text).done(); }
std::string written(const ev::Video& e) {
    return Object("video")
        .number("width", e.width)
        .number("height", e.height)
        .real("fps", e.fps)
        .real("kbps", e.kbps)
        .text("decoder", e.decoder)
        .done();
}
std::string written(const ev::Control& e) { return Object("control").flag("ready", e.ready).text("text", e.text).done(); }

}  // namespace

std::string event_json(const SessionEvent& event) {
    return std::visit([](const auto& e) { return written(e); }, event);
}

}  // namespace bv::client
