#pragma once
// The line: the host's WebSocket connection to the link service, opened
// with a signed upgrade, carrying the server's messages (welcome, pong,
// offer, others) and the host's pings and answers.

#include <bv/crypto/identity.hpp>
#include <bv/register/server.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::reg {

inline constexpr std::string_view line_path = "/api/agent/line";
inline constexpr std::chrono::steady_clock::duration line_open_limit = std::chrono::seconds(10);
// Objects and arrays of a line message nest at most this deep.
inline constexpr int line_depth_limit = 127;

struct Welcome {
    std::uint32_t partner_id = 0;
    std::uint64_t ping_s = 0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct Offer {
    std::string id;
    std::string controller_identity_key;
    std::string controller_ip;
    std::vector<std::string> candidates;
    std::string session;
    friend bool operator==(const Offer&, const Offer&) = default;
};
struct OtherMessage {
    friend bool operator==(const OtherMessage&, const OtherMessage&) = default;
};
using LineMessage = std::variant<Welcome, Pong, Offer, OtherMessage>;

struct LineClosed {
    friend bool operator==(const LineClosed&, const LineClosed&) = default;
};
using LineEvent = std::variant<LineMessage, LineClosed, RegisterError>;

// One open line. A reader of its own takes the server's messages off the
// connection as they come, so that read_line_event only waits for the next
// of them and can be abandoned at any point without losing one. Dropping
// the Line closes the connection and ends that reader.
class Line {
public:
    struct Impl;
    explicit Line(std::shared_ptr<Impl> impl);
    Line(Line&&) noexcept;
    Line& operator=(Line&&) noexcept;
    ~Line();
    Impl& impl() { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// The next "x-bv-time": the larger of last + 1 and the clock (ms since
// 1970, 0 before); stored in `last`.
std::uint64_t next_line_time(std::uint64_t& last, std::uint64_t clock_ms);

// Signs "/api/agent/line", 0x00 and the time text, then TCP, TLS and the
// WebSocket upgrade within `limit`.
boost::asio::awaitable<RegisterResult<Line>> open_line(const ServerConnection& connection,
                                                       const crypto::DeviceIdentity& identity, std::uint64_t& last_time,
                                                       std::chrono::steady_clock::duration limit = line_open_limit);

// The next message, or closed, or an error; binary, ping and pong frames
// are skipped. Safe to abandon (cancel) while it waits. Once closed or an
// error came, every later call gives closed.
boost::asio::awaitable<LineEvent> read_line_event(Line& line);

// One compact JSON text message (object keys in ascending byte order).
boost::asio::awaitable<std::optional<RegisterError>> send_line_text(Line& line, const nlohmann::json& value);
boost::asio::awaitable<std::optional<RegisterError>> send_ping(Line& line);
boost::asio::awaitable<std::optional<RegisterError>> send_answer(Line& line, std::string_view offer_id,
                                                                 const std::vector<std::string>& candidates);
// A close frame without code or reason.
boost::asio::awaitable<void> close_line(Line& line);

std::optional<LineMessage> parse_line_message(std::string_view text);

// The host's messages as text: {"type":"ping"} and
// {"candidates":[...],"id":"...","type":"answer"}.
std::string ping_text();
std::string answer_text(std::string_view offer_id, const std::vector<std::string>& candidates);

}  // namespace bv::reg
