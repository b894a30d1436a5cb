#pragma once
// The session control protocol: every control message between a controller
// and a host's agent is one Envelope with at most one member. Messages are
// plain records; encoding and decoding are pure.

#include <bv/base/bytes.hpp>
#include <bv/base/protobuf.hpp>
#include <bv/crypto/signed.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::session {

using base::Bytes;
using base::ByteView;
using base::DecodeError;
using crypto::Signed;

// Neither transport sends or accepts a larger encoded Envelope.
inline constexpr std::size_t max_envelope_size = 65536;

enum class ErrorCode : std::uint32_t {
    Protocol = 1,
    Version = 2,
    Refused = 3,
    Locked = 4,
    Busy = 5,
    AuthFailed = 6,
    Declined = 7,
    Identity = 8,
    Ticket = 9,
    Unavailable = 10,
};

// "protocol", "version", ..., "auth-failed", ..., "unavailable"
std::string_view error_code_word(ErrorCode code);
// A code received from the peer: 1 to 10 stay, every other value is Protocol.
ErrorCode clamp_error_code(std::uint32_t code);

enum class AuthMethod : std::uint32_t { Password = 1, Grant = 2 };

enum class AuthStatus : std::uint32_t { Accepted = 1, Asking = 2, WrongPassword = 3, Locked = 4, Declined = 5 };

enum class PasswordRecord : std::uint32_t { None = 0, Random = 1, Preset = 2 };

// Permission bits 0 to 8 by the words that name them; a set without any of
// them means viewing only.
inline constexpr std::array<std::string_view, 9> permission_words = {
    "input", "clipboard", "sound", "chat", "file-receive", "file-send", "privacy", "restart", "settings"};
inline constexpr std::uint32_t permission_mask = 0x1FF;

// Feature words exchanged in Hello and HelloAck.
namespace capability {
inline constexpr std::string_view video_h264 = "video-h264/1";
inline constexpr std::string_view input = "input/1";
inline constexpr std::string_view display_next = "display-next/1";
inline constexpr std::string_view cursor_shape = "cursor-shape/1";
inline constexpr std::string_view cursor_position = "cursor-position/1";
inline constexpr std::string_view ctrl_as_command = "ctrl-as-command/1";
}  // namespace capability

struct Hello {
    std::uint32_t protocol_version = 0;
    Bytes session_id;
    std::uint32_t target_partner_id = 0;
    std::optional<Signed> controller_binding;
    std::string controller_name;
    std::string app_version;
    std::uint32_t requested_permissions = 0;
    std::vector<std::uint32_t> auth_methods;  // AuthMethod values, in order of preference
    std::vector<std::string> capabilities;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Refusal {
    std::uint32_t reason = 0;  // an ErrorCode
    std::uint64_t retry_after = 0;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The oneof `result` of HelloAck: neither member, the accepted AuthMethod
// value, or a refusal. (std::monostate rather than an optional: GCC 12 warns
// falsely about optional variants of trivial types.)
using HelloAckResult = std::variant<std::monostate, std::uint32_t, Refusal>;

struct HelloAck {
    std::uint32_t agent_partner_id = 0;
    std::optional<Signed> agent_binding;
    std::string agent_name;
    HelloAckResult result;
    std::vector<std::string> capabilities;
    friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

struct AuthPasswordStart {
    Bytes ke1_random;
    Bytes ke1_preset;
    friend bool operator==(const AuthPasswordStart&, const AuthPasswordStart&) = default;
};

struct AuthPasswordResponse {
    Bytes ke2_random;
    Bytes ke2_preset;
    friend bool operator==(const AuthPasswordResponse&, const AuthPasswordResponse&) = default;
};

struct AuthPasswordFinish {
    std::uint32_t record = 0;  // a PasswordRecord value
    Bytes ke3;
    friend bool operator==(const AuthPasswordFinish&, const AuthPasswordFinish&) = default;
};

struct AuthResult {
    std::uint32_t status = 0;  // an AuthStatus value
    std::uint32_t permissions = 0;
    std::uint64_t retry_after = 0;
    friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

struct ErrorMessage {
    std::uint32_t code = 0;  // an ErrorCode, clamped by the receiver
    friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct End {
    std::uint32_t reason = 0;
    friend bool operator==(const End&, const End&) = default;
};

struct AuthGrant {
    std::optional<Signed> grant;  // an AccountGrant in its envelope
    friend bool operator==(const AuthGrant&, const AuthGrant&) = default;
};

// The oneof `body`; alternative i is the member with field number i + 1.
using EnvelopeBody = std::variant<Hello, HelloAck, AuthPasswordStart, AuthPasswordResponse, AuthPasswordFinish,
                                  AuthResult, ErrorMessage, End, AuthGrant>;

struct Envelope {
    std::optional<EnvelopeBody> body;
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Never fails; one allocation of exactly the encoded size.
Bytes encode_envelope(const Envelope& envelope);
// One whole encoded Envelope, framing removed. Checks the wire rules only,
// no limits of content.
base::Decoded<Envelope> decode_envelope(ByteView bytes);

}  // namespace bv::session
