#pragma once
// The error of every step of the server client, with its display texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

namespace bv::reg {

struct RegisterError {
    enum class Kind { BadAddress, Unreachable, Http, Timeout, Api, Unexpected };
    Kind kind = Kind::Unexpected;
    // BadAddress: the address text; Unreachable: the I/O error's text; Http:
    // the HTTP or WebSocket layer's text; Api: the error text.
    std::string text;
    std::uint16_t status = 0;  // Api

    static RegisterError bad_address(std::string address) { return {Kind::BadAddress, std::move(address), 0}; }
    static RegisterError unreachable(std::string io_text) { return {Kind::Unreachable, std::move(io_text), 0}; }
    // An operating-system error: its message, " (os error ", the code, ")".
    static RegisterError unreachable(const boost::system::error_code& ec);
    static RegisterError http(std::string text) { return {Kind::Http, std::move(text), 0}; }
    static RegisterError timeout() { return {Kind::Timeout, {}, 0}; }
    static RegisterError api(std::string text, std::uint16_t status) { return {Kind::Api, std::move(text), status}; }
    static RegisterError unexpected() { return {Kind::Unexpected, {}, 0}; }

    // "bad server address \"...\"", "cannot reach the register server: ...",
    // "HTTP: ...", "the register server timed out", "{text} (HTTP {status})",
    // "unexpected answer from the register server".
    std::string display() const;

    friend bool operator==(const RegisterError&, const RegisterError&) = default;
};

// "The server's root key changed. If it was set up again on purpose, delete {path}"
std::string root_key_changed_text(std::string_view server_txt_path);

// A text from the server that is no record of ours, made fit for a log line
// or an event: invalid UTF-8 replaced by U+FFFD, then cut to `limit` bytes
// at a character boundary with "…" appended when it was longer.
inline constexpr std::size_t server_text_limit = 300;
std::string server_text(std::string_view bytes, std::size_t limit = server_text_limit);

// The text between double quotes with backslash escapes for quotes,
// backslashes, tab, CR, LF, NUL and \u{..} for other non-printable
// characters.
std::string quoted_escaped(std::string_view text);

}  // namespace bv::reg
