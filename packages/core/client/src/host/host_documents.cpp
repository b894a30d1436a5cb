#include <bv/client/host/host_documents.hpp>

#include <bv/register/identifiers.hpp>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <span>

namespace bv::client {

namespace {

using Json = nlohmann::json;

// Keeps the members of the top-level object whose keys are in `wanted`, as
// the library reads them, and refuses a repeated one. Values of other keys,
// however deep, are read and thrown away.
class MemberCollector : public nlohmann::json_sax<Json> {
public:
    MemberCollector(std::span<const std::string_view> wanted, std::string_view what) : wanted_(wanted), what_(what) {}

    std::map<std::string, Json, std::less<>> members;
    std::optional<std::string> refusal;

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(std::move(v))); }
    bool binary(binary_t&) override { return value(Json()); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        current_.reset();
        for (auto w : wanted_)
            if (w == k) current_ = k;
        if (current_ && members.contains(*current_)) {
            refusal = what_ + ": the member \"" + k + "\" appears more than once.";
            return false;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (!refusal) refusal = what_ + " is not a JSON document.";
        return false;
    }

private:
    // A structured value of a wanted key is kept as a marker of its type only:
    // no wanted member takes one, so it is refused either way.
    bool open(bool object) {
        if (depth_ == 0 && !object) {
            refusal = what_ + " is not a JSON object.";
            return false;
        }
        if (depth_ == 1 && current_) {
            members.emplace(*current_, object ? Json::object() : Json::array());
            current_.reset();
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool value(Json v) {
        if (depth_ == 0) {
            refusal = what_ + " is not a JSON object.";
            return false;
        }
        if (depth_ == 1 && current_) {
            members.emplace(*current_, std::move(v));
            current_.reset();
        }
        return true;
    }

    std::span<const std::string_view> wanted_;
    std::string what_;
    int depth_ = 0;
    std::optional<std::string> current_;
};

using Members = std::map<std::string, Json, std::less<>>;

std::expected<Members, DocumentError> collect(std::string_view text, std::span<const std::string_view> wanted,
                                              std::string_view what) {
    MemberCollector sax(wanted, what);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok || sax.refusal) return std::unexpected(DocumentError{sax.refusal.value_or(std::string(what) + " is not a JSON document.")});
    return std::move(sax.members);
}

DocumentError wrong_type(std::string_view what, std::string_view key, std::string_view type) {
    return {std::string(what) + ": the member \"" + std::string(key) + "\" must be " + std::string(type) + "."};
}

// A member that is text or null; absent and null both give none.
std::expected<std::optional<std::string>, DocumentError> optional_text(const Members& m, std::string_view key,
                                                                       std::string_view what) {
    auto it = m.find(key);
    if (it == m.end() || it->second.is_null()) return std::optional<std::string>();
    if (!it->second.is_string()) return std::unexpected(wrong_type(what, key, "a text or null"));
    return std::optional<std::string>(it->second.get<std::string>());
}

// A member that is true or false, and null when `null_ok`; none when absent or null.
std::expected<std::optional<bool>, DocumentError> optional_bool(const Members& m, std::string_view key,
                                                                std::string_view what, bool null_ok) {
    auto it = m.find(key);
    if (it == m.end()) return std::optional<bool>();
    if (it->second.is_null() && null_ok) return std::optional<bool>();
    if (!it->second.is_boolean()) return std::unexpected(wrong_type(what, key, null_ok ? "true, false or null" : "true or false"));
    return std::optional<bool>(it->second.get<bool>());
}

constexpr std::string_view host_config_keys[] = {"dir",   "server", "server_pin", "name", "allow",
                                                 "password", "token", "port",    "bind", "input"};
constexpr std::string_view settings_keys[] = {"allow", "new_password", "password", "token"};

}  // namespace

std::expected<HostConfig, DocumentError> read_host_config(std::string_view text) {
    constexpr std::string_view what = "The host configuration";
    auto m = collect(text, host_config_keys, what);
    if (!m) return std::unexpected(m.error());
    HostConfig config;
    auto dir = m->find("dir");
    if (dir == m->end()) return std::unexpected(DocumentError{std::string(what) + " has no \"dir\"."});
    if (!dir->second.is_string()) return std::unexpected(wrong_type(what, "dir", "a text"));
    config.dir = dir->second.get<std::string>();
    // Refused here rather than at start, where the host would already have
    // made folders and files.
    if (config.dir.empty()) return std::unexpected(DocumentError{std::string(what) + ": the member \"dir\" is empty."});
    if (config.dir.find('\0') != std::string::npos)
        return std::unexpected(DocumentError{std::string(what) + ": the member \"dir\" holds the character U+0000."});

    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"server", &config.server}, {"server_pin", &config.server_pin}, {"name", &config.name},
        {"password", &config.password}, {"token", &config.token}, {"bind", &config.bind},
    };
    for (auto [key, field] : texts) {
        auto value = optional_text(*m, key, what);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    if (config.server_pin && !reg::parse_hex32(*config.server_pin))
        return std::unexpected(wrong_type(what, "server_pin", "64 hex digits or null"));
    if (config.bind) {
        boost::system::error_code bad;
        (void)boost::asio::ip::make_address(*config.bind, bad);
        if (bad) return std::unexpected(wrong_type(what, "bind", "an IPv4 or IPv6 address or null"));
    }
    auto allow = optional_bool(*m, "allow", what, false);
    if (!allow) return std::unexpected(allow.error());
    config.allow = allow->value_or(true);
    auto input = optional_bool(*m, "input", what, true);
    if (!input) return std::unexpected(input.error());
    config.input = input->value_or(true);

    if (auto port = m->find("port"); port != m->end() && !port->second.is_null()) {
        const auto& v = port->second;
        const bool fits = (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) ||
                          (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535);
        if (!fits) return std::unexpected(wrong_type(what, "port", "a whole number from 0 to 65535 or null"));
        config.port = static_cast<std::uint16_t>(v.get<std::uint64_t>());
    }
    return config;
}

std::expected<Settings, DocumentError> read_settings(std::string_view text) {
    constexpr std::string_view what = "The settings";
    auto m = collect(text, settings_keys, what);
    if (!m) return std::unexpected(m.error());
    Settings settings;
    auto allow = optional_bool(*m, "allow", what, true);
    if (!allow) return std::unexpected(allow.error());
    settings.allow = *allow;
    auto fresh = optional_bool(*m, "new_password", what, false);
    if (!fresh) return std::unexpected(fresh.error());

    if (auto password = m->find("password"); password != m->end()) {
        if (password->second.is_null()) {
            settings.password = Settings::NewPassword{};
        } else if (!password->second.is_string()) {
            return std::unexpected(wrong_type(what, "password", "a text or null"));
        } else if (password->second.get_ref<const std::string&>().empty()) {
            return std::unexpected(DocumentError{"The password cannot be empty."});
        } else {
            settings.password = password->second.get<std::string>();
        }
    } else if (fresh->value_or(false)) {
        settings.password = Settings::NewPassword{};
    }

    if (m->contains("token")) {
        auto token = optional_text(*m, "token", what);
        if (!token) return std::unexpected(token.error());
        if (*token && (*token)->empty()) token->reset();
        settings.token = std::move(*token);
    }
    return settings;
}

namespace {

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// nlohmann's object is a std::map, whose keys order byte by byte.
Json event_object(const HostEvent& event) {
    return std::visit(
        [](const auto& e) -> Json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Ready>) {
                return {{"event", "ready"},
                        {"partner_id", e.partner_id ? Json(reg::format_partner_id(*e.partner_id)) : Json(nullptr)},
                        {"password", e.password},
                        {"server", or_null(e.server)},
                        {"addresses", e.addresses}};
            } else if constexpr (std::is_same_v<T, event::Status>) {
                return {{"event", "status"}, {"text", e.text}};
            } else if constexpr (std::is_same_v<T, event::Password>) {
                return {{"event", "password"}, {"password", e.password}};
            } else if constexpr (std::is_same_v<T, event::Prompt>) {
                return {{"event", "prompt"},         {"id", e.id},       {"name", e.name},
                        {"address", e.address},      {"fingerprint", e.fingerprint},
                        {"known", e.known},          {"account", or_null(e.account)},
                        {"permissions", e.permissions}};
            } else if constexpr (std::is_same_v<T, event::PromptGone>) {
                return {{"event", "prompt_gone"}, {"id", e.id}};
            } else if constexpr (std::is_same_v<T, event::SessionOpen>) {
                return {{"event", "session"},          {"state", "open"},           {"name", e.name},
                        {"address", e.address},        {"permissions", e.permissions},
                        {"transport", e.transport},    {"account", or_null(e.account)}};
            } else if constexpr (std::is_same_v<T, event::SessionEnded>) {
                return {{"event", "session"}, {"state", "ended"}, {"by", e.by}, {"text", e.text}};
            } else if constexpr (std::is_same_v<T, event::Error>) {
                return {{"event", "error"}, {"text", e.text}};
            } else {
                return {{"event", "link"}, {"state", e.state}, {"rtt_ms", or_null(e.rtt_ms)}};
            }
        },
        event);
}

// Texts that are not valid UTF-8 get U+FFFD in place of the broken bytes
// rather than failing the event.
std::string dump(const Json& object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string host_event_json(const HostEvent& event) { return dump(event_object(event)); }

std::string host_event_log_json(const HostEvent& event) {
    auto object = event_object(event);
    object.erase("password");
    return dump(object);
}

}  // namespace bv::client
