#pragma once
// File primitives of the small text stores in a data folder ("pins.txt",
// "lockout.txt"), which several processes of one user may use at once:
// an advisory lock file per store, a whole-file read that treats a missing
// file as empty, and an atomic replace that never leaves a half-written store.
//
// Every call blocks (file I/O, lock waits); run them where blocking is fine.

#include <bv/base/bytes.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bv::crypto {

// A failed platform file call: its error code and the text shown for it.
struct IoError {
    std::error_code code;
    std::string text;

    static IoError from_errno(int err);
    // A failure without an errno of its own (short write).
    static IoError other(std::errc code, std::string text);
    const std::string& display() const { return text; }
    friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

enum class LockMode { Shared, Exclusive };

// A held lock on a store's lock file. Dropping it (closing the file)
// releases the lock. Not re-entrant: a holder must not lock the same store
// again, from any thread, or it waits for itself.
class StateFileLock {
public:
    StateFileLock(StateFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    StateFileLock& operator=(StateFileLock&& other) noexcept;
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;
    ~StateFileLock();

private:
    friend IoResult<StateFileLock> lock_state_file(const std::filesystem::path&, LockMode);
    explicit StateFileLock(int fd) : fd_(fd) {}
    int fd_;
};

// The store's path with ".lock" appended.
std::filesystem::path lock_file_path(const std::filesystem::path& store);

// Locks the whole lock file of the store (creating it when missing, never
// truncating or deleting it), waiting without limit for other holders.
IoResult<StateFileLock> lock_state_file(const std::filesystem::path& store, LockMode mode);

// The whole content, or nothing when the file does not exist.
IoResult<std::optional<base::Bytes>> read_state_file(const std::filesystem::path& store);

// Writes the content to a temporary file next to the store, flushes it and
// renames it over the store, so readers see the old or the new content.
// Takes no lock: the caller holds the exclusive lock around read, change and
// replace.
IoResult<void> replace_state_file(const std::filesystem::path& store, base::ByteView content);

// Creates the store with this content unless it exists: written whole to a
// temporary file (0600) and flushed, then linked into place, so the store is
// never seen half-written. Gives false, changing nothing, when the store
// already exists.
IoResult<bool> create_state_file(const std::filesystem::path& store, base::ByteView content);

// The temporary file name a replace of this store uses in this process:
// "<file name>.<pid>.<16 hex digits>.tmp", with "state" in place of a
// missing or non-UTF-8 file name.
std::string temporary_file_name(const std::filesystem::path& store, std::uint64_t random);

// Text helpers shared by the stores' parsers.

// Splits at line feeds, dropping one carriage return before each. Text after
// the last line feed is a last line when it is not empty.
std::vector<std::string_view> split_state_lines(std::string_view text);
// Splits at every single space; two spaces in a row make an empty field.
std::vector<std::string_view> split_fields(std::string_view text, char separator = ' ');
// An unsigned decimal: one optional "+", then one or more digits (leading
// zeros allowed), at most max.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace bv::crypto
