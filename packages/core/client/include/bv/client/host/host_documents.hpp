#pragma once
// The JSON documents of hosting between the application and the core: the
// start configuration, the settings of a running host and the events that
// the host reports.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::client {

// Why a document was refused; the text is a finished sentence.
struct DocumentError {
    std::string text;
    const std::string& display() const { return text; }
    friend bool operator==(const DocumentError&, const DocumentError&) = default;
};

struct HostConfig {
    std::string dir;
    std::optional<std::string> server;
    std::optional<std::string> server_pin;
    std::optional<std::string> name;
    bool allow = true;
    std::optional<std::string> password;
    std::optional<std::string> token;
    std::optional<std::uint16_t> port;
    std::optional<std::string> bind;
    bool input = true;  // only an explicit false forbids input
    friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

struct Settings {
    struct NewPassword {  // a new random password
        friend bool operator==(NewPassword, NewPassword) = default;
    };
    struct NoChange {
        friend bool operator==(NoChange, NoChange) = default;
    };
    std::optional<bool> allow;  // none: no change
    std::variant<NoChange, NewPassword, std::string> password;
    // none: no change; an empty inner value: no token from now on.
    std::optional<std::optional<std::string>> token;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// Each member at most once, of its own JSON type; other members are skipped.
std::expected<HostConfig, DocumentError> read_host_config(std::string_view text);
std::expected<Settings, DocumentError> read_settings(std::string_view text);

namespace event {
struct Ready {
    std::optional<std::uint32_t> partner_id;
    std::string password;
    std::optional<std::string> server;
    std::vector<std::string> addresses;
};
struct Status {
    std::string text;
};
struct Password {
    std::string password;
};
struct Prompt {
    std::uint32_t id = 0;
    std::string name;
    std::string address;
    std::string fingerprint;
    bool known = false;
    std::optional<std::string> account;
    std::uint32_t permissions = 0;
};
struct PromptGone {
    std::uint32_t id = 0;
};
struct SessionOpen {
    std::string name;
    std::string address;
    std::uint32_t permissions = 0;
    std::string transport;
    std::optional<std::string> account;
};
struct SessionEnded {
    std::string by;
    std::string text;
};
struct Error {
    std::string text;
};
struct Link {
    std::string state;
    std::optional<std::uint64_t> rtt_ms;
};
}  // namespace event

using HostEvent = std::variant<event::Ready, event::Status, event::Password, event::Prompt, event::PromptGone,
                               event::SessionOpen, event::SessionEnded, event::Error, event::Link>;

// Compact, members in ascending byte order of their keys.
std::string host_event_json(const HostEvent& event);
// The same without a "password" member, for the host log.
std::string host_event_log_json(const HostEvent& event);

}  // namespace bv::client
