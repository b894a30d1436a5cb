/*
 * Keeps a map from partner ids or addresses to pinned public keys in a small text file. Text
 * becomes a map through parse_pins, parse_pin_line and parse_key, and format_pins writes the same
 * form back. Reading and updating both take the store's lock first and hold it until they return.
 * An update passes the whole map to a caller's rule and then replaces the whole file, so entries
 * are not edited in place on disk.
 */
#include <bv/crypto/pin_store.hpp>

#include <bv/base/protobuf.hpp>

#include <algorithm>
#include <limits>

namespace bv::crypto {

namespace {

// A partner id is decimal and must fit 32 bits, so 4294967296 is refused. An address is hex of its
// UTF-8 text, which keeps spaces or line breaks in it from splitting the line: "ab" is stored as
// 6162.
std::optional<PinKey> parse_key(std::string_view kind, std::string_view value) {
    if (kind == "p") {
        auto id = parse_decimal(value, std::numeric_limits<std::uint32_t>::max());
        if (!id) return std::nullopt;
        return PinKey::partner(static_cast<std::uint32_t>(*id));
    }
    if (kind == "a") {
        auto bytes = base::from_hex(value);
        if (!bytes) return std::nullopt;
        std::string text(base::as_chars(*bytes));
        if (!base::utf8_scalar_count(text)) return std::nullopt;
        return PinKey::address(std::move(text));
    }
    return std::nullopt;
}

std::optional<std::pair<PinKey, PublicKey>> parse_pin_line(std::string_view line) {
    const auto fields = split_fields(line);
    // An extra separator produces a fourth, empty field and so refuses the line.
    if (fields.size() != 3) return std::nullopt;
    auto key_bytes = base::from_hex(fields[2]);
    // The exact length is required before the copy below, which has no bounds check of its own.
    if (!key_bytes || key_bytes->size() != PublicKey{}.size()) return std::nullopt;
    auto key = parse_key(fields[0], fields[1]);
    if (!key) return std::nullopt;
    PublicKey identity{};
    std::ranges::copy(*key_bytes, identity.begin());
    return std::pair{std::move(*key), identity};
}

// The caller must already hold the store's lock. A missing file counts as an empty map, while a
// file that exists but is empty fails in parse_pins for want of its header.
PinResult<PinMap> read_pins_locked(const PinStore& store) {
    auto content = read_state_file(store.path);
    if (!content) return std::unexpected(PinError::unreadable(content.error().text));
    if (!*content) return PinMap{};
    return parse_pins(base::as_chars(**content));
}

}  // namespace

std::string PinError::display() const {
    switch (kind_) {
    case Kind::Unreadable: return "pin store unreadable: " + detail_;
    case Kind::NotWritten: return "pin store not written: " + detail_;
    case Kind::PinChanged: return "the pin changed since the decision (another window or process); decide again";
    }
    return {};
}

// One bad line rejects the whole text, so a damaged store is not read as a smaller set of pins.
PinResult<PinMap> parse_pins(std::string_view text) {
    const auto lines = split_state_lines(text);
    if (lines.empty() || lines[0] != pins_header) return std::unexpected(PinError::unreadable_line(1));
    PinMap pins;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto pin = parse_pin_line(lines[i]);
        if (!pin || !pins.insert(std::move(*pin)).second) return std::unexpected(PinError::unreadable_line(i + 1));
    }
    return pins;
}

// The header is written even for an empty map, because parse_pins refuses text without it.
std::string format_pins(const PinMap& pins) {
    std::string text(pins_header);
    text += '\n';
    for (const auto& [key, identity] : pins) {
        if (const auto* partner = std::get_if<PinKey::Partner>(&key.value))
            text += "p " + std::to_string(partner->id);
        else
            text += "a " + base::to_hex(base::as_bytes(std::get<PinKey::Address>(key.value).text));
        text += ' ';
        text += base::to_hex(identity);
        text += '\n';
    }
    return text;
}

// Success with an empty optional means that nothing is pinned for the key, which callers must keep
// apart from an error.
PinResult<std::optional<PublicKey>> read_pin(const PinStore& store, const PinKey& key) {
    auto lock = lock_state_file(store.path, LockMode::Shared);
    if (!lock) return std::unexpected(PinError::not_written(lock.error().text));
    auto pins = read_pins_locked(store);
    if (!pins) return std::unexpected(pins.error());
    const auto found = pins->find(key);
    if (found == pins->end()) return std::optional<PublicKey>();
    return std::optional<PublicKey>(found->second);
}

// The exclusive lock spans read, rule and write, so two updaters cannot overwrite each other's
// change. The rule runs under that lock: calling read_pin or update_pins for the same store from
// inside it would wait forever.
PinResult<void> update_pins(const PinStore& store, const PinRule& rule) {
    auto lock = lock_state_file(store.path, LockMode::Exclusive);
    if (!lock) return std::unexpected(PinError::not_written(lock.error().text));
    auto pins = read_pins_locked(store);
    if (!pins) return std::unexpected(pins.error());
    // A refusal by the rule is returned as it is, and the file stays untouched.
    if (auto ruled = rule(*pins); !ruled) return ruled;
    const auto text = format_pins(*pins);
    if (auto replaced = replace_state_file(store.path, base::as_bytes(text)); !replaced)
        return std::unexpected(PinError::not_written(replaced.error().text));
    return {};
}

}  // namespace bv::crypto
