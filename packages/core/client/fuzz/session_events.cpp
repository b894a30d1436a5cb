// Writes events made from arbitrary bytes and reads them back with the
// library's parser: the same values, the event's name first, non-finite
// reals as null and texts that are not UTF-8 with U+FFFD.

#include <bv/base/utf8.hpp>
#include <bv/client/session/event.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

namespace ev = bv::client::session_event;

// Takes values from the front of the input; zeros once it runs out.
struct Source {
    const std::uint8_t* data;
    std::size_t size;

    template <typename T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof value, size);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
    std::string text() {
        const std::size_t n = std::min<std::size_t>(take<std::uint8_t>(), size);
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

void same_text(const nlohmann::json& read, const std::string& written) {
    check(read.is_string() && read.get<std::string>() == bv::base::utf8_lossy(written));
}

void same_real(const nlohmann::json& read, double written) {
    if (!std::isfinite(written))
        check(read.is_null());
    else
        check(read.is_number_float() && read.get<double>() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Source in{data, size};
    bv::client::SessionEvent event;
    switch (in.take<std::uint8_t>() % 7) {
    case 0: event = ev::Status{in.text()}; break;
    case 1: {
        ev::Open e;
        e.permissions = in.take<std::uint32_t>();
        e.transport = in.take<std::uint8_t>() % 2 ? bv::lan::Transport::Tcp : bv::lan::Transport::Quic;
        e.address = in.text();
        e.computer = in.text();
        e.trust = ev::Trust(in.take<std::uint8_t>() % 3);
        event = e;
        break;
    }
    case 2: {
        auto pinned = in.text();
        event = ev::IdentityChanged{pinned, in.text()};
        break;
    }
    case 3: {
        const auto by = ev::EndedBy(in.take<std::uint8_t>() % 3);
        const auto reason = in.take<std::uint32_t>();
        event = ev::Ended{by, reason, in.text()};
        break;
    }
    case 4: {
        const auto code = in.take<std::uint32_t>();
        event = ev::Failed{code, in.text()};
        break;
    }
    case 5: {
        ev::Video e;
        e.width = in.take<std::uint32_t>();
        e.height = in.take<std::uint32_t>();
        e.fps = in.take<double>();
        e.kbps = in.take<double>();
        event = e;
        break;
    }
    default: {
        const bool ready = in.take<std::uint8_t>() & 1;
        event = ev::Control{ready, in.text()};
        break;
    }
    }
    const auto text = bv::client::event_json(event);
    check(text.find('\0') == std::string::npos);
    auto json = nlohmann::ordered_json::parse(text, nullptr, false);
    check(!json.is_discarded() && json.is_object() && json.begin().key() == "event");
    const auto name = json["event"].get<std::string>();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::Status>) {
                check(name == "status" && json.size() == 2);
                same_text(json["text"], e.text);
            } else if constexpr (std::is_same_v<T, ev::Open>) {
                check(name == "open" && json.size() == 6 && json["permissions"] == e.permissions);
                check(json["transport"] == (e.transport == bv::lan::Transport::Quic ? "Quic" : "Tcp"));
                same_text(json["address"], e.address);
                same_text(json["computer"], e.computer);
                check(json["trust"] == (e.trust == ev::Trust::Pinned ? "pinned"
                                        : e.trust == ev::Trust::Bound ? "bound"
                                                                      : "unknown"));
            } else if constexpr (std::is_same_v<T, ev::IdentityChanged>) {
                check(name == "identity_changed" && json.size() == 3);
                same_text(json["pinned"], e.pinned);
                same_text(json["now"], e.now);
            } else if constexpr (std::is_same_v<T, ev::Ended>) {
                check(name == "ended" && json.size() == 4 && json["reason"] == e.reason);
                check(json["by"] == (e.by == ev::EndedBy::You ? "you" : e.by == ev::EndedBy::Them ? "them" : "lost"));
                same_text(json["text"], e.text);
            } else if constexpr (std::is_same_v<T, ev::Failed>) {
                check(name == "failed" && json.size() == 3 && json["code"] == e.code);
                same_text(json["text"], e.text);
            } else if constexpr (std::is_same_v<T, ev::Video>) {
                check(name == "video" && json.size() == 6 && json["width"] == e.width && json["height"] == e.height);
                same_real(json["fps"], e.fps);
                same_real(json["kbps"], e.kbps);
                check(json["decoder"] == "software");
            } else {
                check(name == "control" && json.size() == 3 && json["ready"] == e.ready);
                same_text(json["text"], e.text);
            }
        },
        event);
    return 0;
}
