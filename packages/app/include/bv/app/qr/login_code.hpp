#pragma once
// Login codes: a computer's partner identifier and its current access
// password in one text, "belvantor://connect?id=123456789&pw=abc123", shown
// as a QR code by the host and read back from a picture by a controller.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::app {

struct LoginCode {
    std::string id;                       // nine digits
    std::optional<std::string> password;  // 1 to 64 UTF-16 units
    friend bool operator==(const LoginCode&, const LoginCode&) = default;
};

// The text of a login code; the identifier may be in its display form.
std::string login_qr(std::string_view partner_id, std::string_view password);

// A scanned text as a login code, or a bare identifier (spaces and dashes
// ignored); none when it is neither. Never fails.
std::optional<LoginCode> parse_login_qr(std::string_view text);

// The sizes a picture is searched at, in order: its longer side at most
// 1600 as it is, else scaled to 1600; then scaled to 800; never scaled up.
struct PictureSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
std::vector<PictureSize> qr_search_sizes(int width, int height);

}  // namespace bv::app
