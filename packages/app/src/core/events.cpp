#include <bv/app/core/events.hpp>
#include <bv/app/core/show_id.hpp>
#include <bv/app/texts.hpp>

#include <cmath>

namespace bv::app::core {

std::optional<std::string> text_of(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

std::string trimmed(std::string s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::optional<std::int64_t> whole_ms(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    const double v = it->get<double>();
    if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return std::nullopt;
    return std::int64_t(std::trunc(v));
}

}  // namespace

std::optional<std::string> host_log_line(const Json& event) {
    const std::string name = text_of(event, "event").value_or("");
    if (name == "ready" || name == "password") return std::nullopt;
    return trimmed("incoming: " + name + " " + text_of(event, "state").value_or("") + " " +
                   text_of(event, "name").value_or("") + " " + text_of(event, "address").value_or("") + " " +
                   text_of(event, "text").value_or(""));
}

void apply_host_event(HostView& v, const Json& event) {
    const std::string name = text_of(event, "event").value_or("");
    if (name == "ready") {
        v.starting = false;
        v.id = show_id_value(event.contains("partner_id") ? event["partner_id"] : Json());
        v.password = text_of(event, "password");
        v.server = text_of(event, "server");
        v.text.reset();
        if (!v.id->empty() && !v.link_state) v.link_state = "up";
    } else if (name == "link") {
        v.link_state = text_of(event, "state");
        v.rtt_ms = whole_ms(event, "rtt_ms");
    } else if (name == "password") {
        v.password = text_of(event, "password");
    } else if (name == "prompt") {
        v.prompt = event;
    } else if (name == "prompt_gone") {
        if (v.prompt && event.contains("id") && v.prompt->contains("id") && (*v.prompt)["id"] == event["id"])
            v.prompt.reset();
    } else if (name == "session") {
        if (text_of(event, "state") == "open") {
            v.session = event;
            v.ended_text.reset();
            v.prompt.reset();
        } else {
            v.session.reset();
            v.ended_text = text_of(event, "text");
        }
    } else if (name == "error") {
        v.starting = false;
        v.text = text_of(event, "text");
    }
}

std::optional<std::uint32_t> prompt_id(const Json& prompt) {
    const auto it = prompt.find("id");
    if (it == prompt.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > 0xFFFFFFFFu) return std::nullopt;
        return std::uint32_t(u);
    }
    const auto i = it->get<std::int64_t>();
    if (i < 0 || i > 0xFFFFFFFF) return std::nullopt;
    return std::uint32_t(i);
}

std::optional<std::string> session_log_line(std::string_view target, const Json& event) {
    const std::string name = text_of(event, "event").value_or("");
    if (name == "video") return std::nullopt;
    const std::string detail = text_of(event, "text").or_else([&] { return text_of(event, "address"); }).value_or("");
    return "session " + std::string(target) + ": " + name + " " + detail;
}

RemoteStep apply_session_event(RemoteView& v, const Json& event) {
    const std::string name = text_of(event, "event").value_or("");
    if (name == "status") {
        v.status.push_back(text_of(event, "text").value_or(""));
    } else if (name == "open") {
        v.phase = Phase::open;
        v.open = event;
        return RemoteStep::show;
    } else if (name == "video") {
        v.video = event;
    } else if (name == "control") {
        const auto it = event.find("ready");
        v.control_ready = it != event.end() && it->is_boolean() && it->get<bool>();
        auto text = text_of(event, "text");
        v.control_text = text && !text->empty() ? text : std::nullopt;
    } else if (name == "ended" || name == "failed") {
        v.phase = Phase::done;
        v.message = text_of(event, "text");
        return RemoteStep::finish;
    } else if (name == "identity_changed") {
        v.phase = Phase::done;
        v.identity = event;
        v.message = texts().t("remote.identityChanged");
        return RemoteStep::finish;
    }
    return RemoteStep::none;
}

}  // namespace bv::app::core
