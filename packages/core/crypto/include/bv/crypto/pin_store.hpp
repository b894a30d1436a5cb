#pragma once
// The controller's pin store "pins.txt": per target, the identity key of the
// agent last reached successfully. Every operation reads the file again
// under its lock file, so several windows and processes can share it.
//
// Every call blocks (file I/O, lock waits).

#include <bv/crypto/identity.hpp>
#include <bv/crypto/state_file.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bv::crypto {

// What a pin is stored under. Every Partner key sorts before every Address
// key; partners by number, addresses by their bytes.
struct PinKey {
    // The target's partner id, used whenever it is not zero.
    struct Partner {
        std::uint32_t id = 0;
        auto operator<=>(const Partner&) const = default;
    };
    // The agent's socket address as text, for direct connections by address.
    struct Address {
        std::string text;
        auto operator<=>(const Address&) const = default;
    };

    std::variant<Partner, Address> value;

    static PinKey partner(std::uint32_t id) { return {Partner{id}}; }
    static PinKey address(std::string text) { return {Address{std::move(text)}}; }
    auto operator<=>(const PinKey&) const = default;
};

using PinMap = std::map<PinKey, PublicKey>;

class PinError {
public:
    enum class Kind { Unreadable, NotWritten, PinChanged };

    static PinError unreadable(std::string detail) { return {Kind::Unreadable, std::move(detail)}; }
    // A parse failure: the payload is "line " and the line number (header = 1).
    static PinError unreadable_line(std::size_t line) { return unreadable("line " + std::to_string(line)); }
    static PinError not_written(std::string detail) { return {Kind::NotWritten, std::move(detail)}; }
    static PinError pin_changed() { return {Kind::PinChanged, {}}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "pin store unreadable: line 3", "pin store not written: ...", ...
    std::string display() const;
    friend bool operator==(const PinError&, const PinError&) = default;

private:
    PinError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using PinResult = std::expected<T, PinError>;

inline constexpr std::string_view pins_file_name = "pins.txt";
inline constexpr std::string_view pins_header = "belvantor-pins v1";

// The handle the controller service makes once; it caches nothing.
struct PinStore {
    std::filesystem::path path;
};

// The map of a file's content; a damaged file gives Unreadable("line N").
PinResult<PinMap> parse_pins(std::string_view text);
// The header, then one line per pin in key order, every line ended by "\n".
std::string format_pins(const PinMap& pins);

// The pin of one key under the shared lock, or nothing.
PinResult<std::optional<PublicKey>> read_pin(const PinStore& store, const PinKey& key);

// Changes the pins under the exclusive lock. The rule sees the newest content;
// when it fails its error is returned and the file stays as it was, else the
// whole map is written back (also when the rule changed nothing).
using PinRule = std::function<PinResult<void>(PinMap&)>;
PinResult<void> update_pins(const PinStore& store, const PinRule& rule);

}  // namespace bv::crypto
