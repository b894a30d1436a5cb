/*
 * Checks the pin store as text and as a file. The first tests turn a PinMap into text with
 * format_pins and back with parse_pins, and fix which spellings are accepted and which line an
 * error names. The later ones work in a temporary folder: read_pin looks up one key, while
 * update_pins reads the file, hands the map to a rule and writes the result if the rule succeeds.
 * Between them they fix what stays on disk after a failing rule, a damaged store, or a lock or
 * write that fails.
 */
#include <bv/crypto/pin_store.hpp>

#include "support/store_test_support.hpp"

#include <gtest/gtest.h>

using namespace bv::crypto;
using bv::base::to_hex;
using bv::crypto::testing::key_of;
using bv::crypto::testing::read_text;
using bv::crypto::testing::TempFolder;
using bv::crypto::testing::write_text;

namespace {

const std::string key_a = std::string(64, 'a');  // key_of(0xaa)
const std::string key_1 = std::string(64, '1');  // key_of(0x11)

// Each entry gets its own line feed, so an empty list gives the bare header and an empty string
// gives a blank line, which one of the damaged cases relies on. Entry i, counted from 0, stands on
// line i + 2 of the file.
std::string pins_file(std::initializer_list<std::string> lines) {
    std::string text = "belvantor-pins v1\n";
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The closure owns copies of the key and identity, because update_pins runs it after the arguments
// here are gone. It adds a missing pin or replaces an existing one, and does not fail.
PinRule set_pin(PinKey key, PublicKey identity) {
    return [key = std::move(key), identity](PinMap& pins) -> PinResult<void> {
        pins[key] = identity;
        return {};
    };
}

// The pin of a key, checking that the store could be read.
std::optional<PublicKey> pinned(const PinStore& store, const PinKey& key) {
    // The result has two layers: the outer one says whether the store could be read, the inner one
    // whether the key has a pin. A failed read is reported and then looks like a missing pin, so
    // the caller's comparison can still run.
    auto pin = read_pin(store, key);
    EXPECT_TRUE(pin) << pin.error().display();
    return pin.value_or(std::nullopt);
}

}  // namespace

// Comparing neighbours is enough for a strict order. 7 before 70 would hold for text as well, but
// "10" before "9" shows that addresses compare by bytes, and the largest partner number before the
// empty address shows that the kind of key counts first.
TEST(PinStore, KeysSortPartnersByNumberThenAddressesByBytes) {
    std::vector<PinKey> sorted = {PinKey::partner(0),      PinKey::partner(7),  PinKey::partner(70),
                                  PinKey::partner(4294967295u), PinKey::address(""), PinKey::address("1"),
                                  PinKey::address("10"),   PinKey::address("9"), PinKey::address("\xc3\xa9")};
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) EXPECT_LT(sorted[i], sorted[i + 1]) << i;
}

// The map is listed out of order to show that the output follows the key order. Addresses are
// written as hex, which keeps spaces and line ends inside an address from breaking up the line.
TEST(PinStore, WritesHeaderThenPinsInKeyOrder) {
    PinMap pins{{PinKey::partner(70), key_of(0xaa)},
                {PinKey::address("192.0.2.1:4000"), key_of(0x11)},
                {PinKey::partner(7), key_of(0x11)}};
    EXPECT_EQ(format_pins(pins), pins_file({"p 7 " + key_1, "p 70 " + key_a,
                                            "a " + to_hex(bv::base::as_bytes("192.0.2.1:4000")) + " " + key_1}));
    EXPECT_EQ(format_pins({}), "belvantor-pins v1\n");
    auto back = parse_pins(format_pins(pins));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pins);
}

// The parser takes more forms than format_pins writes: line ends with a carriage return, a last
// line without an end, a plus sign and leading zeros, and capital hex digits. The empty address
// has no digits at all, which leaves two spaces in a row after the "a".
TEST(PinStore, AcceptedSpellings) {
    struct Case {
        std::string text;
        PinMap pins;
    };
    const Case cases[] = {
        {"belvantor-pins v1", {}},
        {"belvantor-pins v1\r\np 7 " + key_a + "\r\n", {{PinKey::partner(7), key_of(0xaa)}}},
        {"belvantor-pins v1\np 7 " + key_a, {{PinKey::partner(7), key_of(0xaa)}}},
        {pins_file({"p +007 " + std::string(64, 'A')}), {{PinKey::partner(7), key_of(0xaa)}}},
        {pins_file({"p 4294967295 " + key_a}), {{PinKey::partner(4294967295u), key_of(0xaa)}}},
        {pins_file({"a  " + key_a}), {{PinKey::address(""), key_of(0xaa)}}},
        {pins_file({"a C3A9 " + key_a}), {{PinKey::address("\xc3\xa9"), key_of(0xaa)}}},
    };
    for (const auto& c : cases) {
        auto pins = parse_pins(c.text);
        ASSERT_TRUE(pins) << c.text << ": " << pins.error().display();
        EXPECT_EQ(*pins, c.pins) << c.text;
    }
}

TEST(PinStore, DamagedFilesNameTheirLine) {
    struct Case {
        std::string text;
        std::size_t line;
    };
    const Case cases[] = {
        {"", 1},
        {"\n", 1},
        {"belvantor-pins v2\n", 1},
        {"belvantor-pins v1 \n", 1},
        {"p 7 " + key_a + "\n", 1},
        {pins_file({"p 4294967296 " + key_a}), 2},
        {pins_file({"p 7 " + key_a, "p 07 " + key_1}), 3},
        {pins_file({"a 3132 " + key_a, "p 1 " + key_a, "a 3132 " + key_1}), 4},
        {pins_file({"p 7 " + std::string(62, 'a')}), 2},
        {pins_file({"p 7 " + std::string(63, 'a')}), 2},
        {pins_file({"p 7 " + std::string(66, 'a')}), 2},
        {pins_file({"p 7 " + std::string(63, 'a') + "g"}), 2},
        {pins_file({"a 313 " + key_a}), 2},
        {pins_file({"a ff " + key_a}), 2},
        {pins_file({"a eda080 " + key_a}), 2},  // a surrogate
        {pins_file({"q 7 " + key_a}), 2},
        {pins_file({"pp 7 " + key_a}), 2},
        {pins_file({"p 7 " + key_a + " extra"}), 2},
        {pins_file({"p 7 " + key_a + " "}), 2},
        {pins_file({"p 7"}), 2},
        {pins_file({"p 1 " + key_a, ""}), 3},
        {pins_file({"p  7 " + key_a}), 2},
        {pins_file({"p  " + key_a}), 2},
        {pins_file({"p -1 " + key_a}), 2},
        {pins_file({"p + " + key_a}), 2},
        {pins_file({"p 0x1 " + key_a}), 2},
        {pins_file({"p 7\t" + key_a}), 2},
        {"belvantor-pins v1\np 7 " + key_a + "\r", 2},  // a carriage return ends no line by itself
        {pins_file({"p 7 " + key_a + "\r\r"}), 2},
    };
    for (const auto& c : cases) {
        auto pins = parse_pins(c.text);
        ASSERT_FALSE(pins) << c.text;
        EXPECT_EQ(pins.error(), PinError::unreadable_line(c.line)) << c.text;
        EXPECT_EQ(pins.error().display(), "pin store unreadable: line " + std::to_string(c.line));
    }
}

TEST(PinStore, ErrorTexts) {
    EXPECT_EQ(PinError::unreadable("Permission denied").display(), "pin store unreadable: Permission denied");
    EXPECT_EQ(PinError::not_written("No space left on device").display(),
              "pin store not written: No space left on device");
    EXPECT_EQ(PinError::pin_changed().display(),
              "the pin changed since the decision (another window or process); decide again");
}

// A store that does not exist reads as having no pin, and reading does not create the file.
TEST(PinStore, ReadPinFindsOnlyItsKey) {
    TempFolder folder;
    const PinStore store{folder / "pins.txt"};
    auto none = read_pin(store, PinKey::partner(7));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(std::filesystem::exists(store.path));

    // Hex 37 is the address "7", so the file holds a partner and an address with the same text but
    // different identities. Mixing up the two kinds would return the wrong one.
    write_text(store.path, pins_file({"p 7 " + key_a, "a 37 " + key_1}));
    EXPECT_EQ(pinned(store, PinKey::partner(7)), std::optional(key_of(0xaa)));
    EXPECT_EQ(pinned(store, PinKey::address("7")), std::optional(key_of(0x11)));
    EXPECT_EQ(pinned(store, PinKey::partner(8)), std::optional<PublicKey>());
}

// The wanted pin stands before the broken line and is fine itself, yet the read fails: the whole
// file has to parse before any pin is given out.
TEST(PinStore, ReadOfDamagedStoreIsUnreadable) {
    TempFolder folder;
    const PinStore store{folder / "pins.txt"};
    write_text(store.path, pins_file({"p 7 " + key_a, "q"}));
    EXPECT_EQ(read_pin(store, PinKey::partner(7)), std::unexpected(PinError::unreadable_line(3)));
}

// The parent folder is missing, so the lock file cannot be created. Reading takes the lock too and
// therefore reports the same "not written" error as an update. The expected text comes from the
// same errno conversion, which keeps the test independent of the system's wording.
TEST(PinStore, LockFailureIsNotWrittenForReadAndUpdate) {
    TempFolder folder;
    const PinStore store{folder / "absent" / "pins.txt"};
    const auto expected = PinError::not_written(IoError::from_errno(ENOENT).text);
    EXPECT_EQ(read_pin(store, PinKey::partner(1)), std::unexpected(expected));
    EXPECT_EQ(update_pins(store, set_pin(PinKey::partner(1), key_of(1))), std::unexpected(expected));
}

TEST(PinStore, UpdateOfMissingFileCreatesIt) {
    TempFolder folder;
    const PinStore store{folder / "pins.txt"};
    ASSERT_TRUE(update_pins(store, set_pin(PinKey::partner(7), key_of(0xaa))));
    EXPECT_EQ(read_text(store.path), pins_file({"p 7 " + key_a}));
    // The lock file stays behind after the update, and no temporary file does.
    EXPECT_EQ(folder.names(), (std::set<std::string>{"pins.txt", "pins.txt.lock"}));
}

// A rule that changes nothing still leads to a write in the standard form: the carriage returns
// go, 07 becomes 7, capital digits become small and the last line gets its end.
TEST(PinStore, UpdateRewritesInLowerCaseEvenWhenNothingChanged) {
    TempFolder folder;
    const PinStore store{folder / "pins.txt"};
    write_text(store.path, "belvantor-pins v1\r\np 07 " + std::string(64, 'A') + "\r\na 4142 " + key_1);
    ASSERT_TRUE(update_pins(store, [](PinMap&) -> PinResult<void> { return {}; }));
    EXPECT_EQ(read_text(store.path), pins_file({"p 7 " + key_a, "a 4142 " + key_1}));
}

// The rule works directly on the map read from the file; replacing one entry and adding another
// must both reach the disk.
TEST(PinStore, RuleSeesStoredPinsAndItsChangesAreWritten) {
    TempFolder folder;
    const PinStore store{folder / "pins.txt"};
    write_text(store.path, pins_file({"p 7 " + key_a}));
    ASSERT_TRUE(update_pins(store, [](PinMap& pins) -> PinResult<void> {
        EXPECT_EQ(pins.size(), 1u);
        pins.at(PinKey::partner(7)) = key_of(0x11);
        pins[PinKey::address("h:1")] = key_of(0xaa);
        return {};
    }));
    EXPECT_EQ(pinned(store, PinKey::partner(7)), std::optional(key_of(0x11)));
    EXPECT_EQ(pinned(store, PinKey::address("h:1")), std::optional(key_of(0xaa)));
}

// The rule empties the map before it fails, so the test shows that its changes are dropped. The
// file is in a form that format_pins would not write, with capitals, a carriage return and no
// final line end, so even a rewrite of the same pins would be noticed.
TEST(PinStore, FailingRuleLeavesFileByteForByte) {
    TempFolder folder;
    const PinStore store{folder / "pins.txt"};
    const std::string original = "belvantor-pins v1\r\np 7 " + std::string(64, 'A');
    write_text(store.path, original);
    auto updated = update_pins(store, [](PinMap& pins) -> PinResult<void> {
        pins.clear();
        return std::unexpected(PinError::pin_changed());
    });
    EXPECT_EQ(updated, std::unexpected(PinError::pin_changed()));
    EXPECT_EQ(read_text(store.path), original);
}

TEST(PinStore, UpdateOfDamagedFileFailsWithoutRunningTheRule) {
    TempFolder folder;
    const PinStore store{folder / "pins.txt"};
    const std::string damaged = pins_file({"p 7 " + key_a, "p 4294967296 " + key_a});
    write_text(store.path, damaged);
    bool ran = false;
    auto updated = update_pins(store, [&](PinMap&) -> PinResult<void> {
        ran = true;
        return {};
    });
    EXPECT_EQ(updated, std::unexpected(PinError::unreadable_line(3)));
    EXPECT_FALSE(ran);
    EXPECT_EQ(read_text(store.path), damaged);
}

// With the usual limit of 255 bytes for a name, 240 letters plus ".lock" still fit, so the lock is
// taken and the failure comes from the write itself.
TEST(PinStore, FailedWriteIsNotWritten) {
    TempFolder folder;
    // The temporary file's name would be too long for the file system.
    const PinStore store{folder / std::string(240, 'p')};
    auto updated = update_pins(store, set_pin(PinKey::partner(1), key_of(1)));
    EXPECT_EQ(updated, std::unexpected(PinError::not_written(IoError::from_errno(ENAMETOOLONG).text)));
    EXPECT_FALSE(std::filesystem::exists(store.path));
}
