#pragma once
// The host's password attempt lockout: attempts are counted per controller
// identity key (one shared record for controllers the host does not know),
// too many within the window lock the key out for growing periods, one
// attempt per key runs at a time, and only a successful login clears the
// count. The counts live in "lockout.txt" so that they survive restarts;
// nothing is cached in memory.
//
// begin_attempt, peek_lockout and a successful finish_attempt block (file
// lock waits and file I/O); callers run them on threads that may block.
// Ending an attempt without success, as dropping its guard does, never waits
// for the store: it only takes the in-flight set's short lock. Time is
// always the caller's: every decision that depends on it takes `now` (unix
// seconds), so tests and callers choose the clock.

#include <bv/crypto/identity.hpp>
#include <bv/crypto/state_file.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::crypto {

struct LockoutPolicy {
    std::uint64_t window = 0;     // seconds an attempt counts
    std::uint64_t lock_base = 0;  // seconds of the first lock
    std::uint64_t lock_max = 0;   // seconds of the longest lock
    std::uint32_t limit = 0;      // attempt budget
    std::uint32_t weight = 0;     // cost of one attempt against the budget
};

// Five attempts within 300 s are admitted, the sixth starts a lock of 1800 s;
// later locks double up to one day.
inline constexpr LockoutPolicy host_lockout_policy{300, 1800, 86400, 10, 2};

// Whose attempts are counted: a controller's identity key, or the one record
// shared by every controller without a known key. Held as a tag byte
// (1 known, 0 unknown) and 32 key bytes, all zero when unknown.
class LockoutKey {
public:
    static LockoutKey known(const PublicKey& key);
    static LockoutKey unknown() { return LockoutKey(); }

    bool is_known() const { return bytes_[0] == 1; }
    PublicKey identity_key() const;
    friend bool operator==(const LockoutKey&, const LockoutKey&) = default;
    // Any fixed order serves the maps and sets of keys.
    friend bool operator<(const LockoutKey& a, const LockoutKey& b) { return a.bytes_ < b.bytes_; }

private:
    LockoutKey() = default;
    std::array<std::uint8_t, 33> bytes_{};
};

struct LockoutRecord {
    std::vector<std::uint64_t> attempts;  // start times of counted attempts, oldest first
    std::uint64_t lock_end = 0;           // locked while now < lock_end
    std::uint32_t lock_count = 0;         // locks since the last success, saturating

    bool empty() const { return attempts.empty() && lock_end == 0 && lock_count == 0; }
    friend bool operator==(const LockoutRecord&, const LockoutRecord&) = default;
};

using LockoutMap = std::map<LockoutKey, LockoutRecord>;

inline constexpr std::string_view lockout_file_name = "lockout.txt";
inline constexpr std::string_view lockout_header = "belvantor-lockout v1";

// "u <lock_end> <lock_count> <attempts>" or "k <64 hex> <lock_end> <lock_count> <attempts>",
// attempts joined by "," or "-" when there are none; no line feed.
std::string format_lockout_line(const LockoutKey& key, const LockoutRecord& record);
// The header, then the lines of every non-empty record in byte order, each
// ended by "\n".
std::string format_lockout_store(const LockoutMap& records);
// The records of a file's content, or nothing when any part is malformed.
std::optional<LockoutMap> parse_lockout_store(std::string_view text);
// The store file's records (a missing file is empty), or nothing when it
// cannot be read or understood.
std::optional<LockoutMap> read_lockout_store(const std::filesystem::path& path);

// What one attempt may do next.
struct LockoutDecision {
    enum class Kind { Locked, Busy, Proceed };
    Kind kind = Kind::Proceed;
    std::uint64_t seconds = 0;  // Locked: until the key may try again
    bool changed = false;       // the record must be written back
};

// Applies the policy to one key's record when an attempt begins at `now`.
// A running lock or an attempt in flight leave the record as it was; a new
// lock clears the attempts (the attempt that started it is not counted).
LockoutDecision lockout_rule(LockoutRecord& record, std::uint64_t now, bool in_flight, const LockoutPolicy& policy);

struct AttemptRefusal {
    enum class Kind { LockedOut, InFlight, StoreUnavailable };
    Kind kind = Kind::StoreUnavailable;
    std::uint64_t seconds = 0;  // LockedOut: until the key may try again
    friend bool operator==(const AttemptRefusal&, const AttemptRefusal&) = default;
};

class AttemptGuard;

// Shared by the agent and every session that uses it.
class Lockout : public std::enable_shared_from_this<Lockout> {
public:
    const std::filesystem::path& path() const { return path_; }
    const LockoutPolicy& policy() const { return policy_; }

private:
    friend std::shared_ptr<Lockout> new_lockout(std::filesystem::path, LockoutPolicy);
    friend std::expected<AttemptGuard, AttemptRefusal> begin_attempt(Lockout&, const LockoutKey&, std::uint64_t);
    friend void finish_attempt(AttemptGuard&&, bool);
    friend class LockoutMutexGuard;

    Lockout(std::filesystem::path path, LockoutPolicy policy) : path_(std::move(path)), policy_(policy) {}

    std::filesystem::path path_;
    LockoutPolicy policy_;
    // Held by begin_attempt across its whole step (store included), so that
    // one key's in-flight test and insertion are one step.
    std::mutex begin_mutex_;
    // The lockout mutex: guards in_flight_ and broken_, never held across
    // file work, so that ending an attempt does not wait for the store.
    std::mutex mutex_;
    bool broken_ = false;     // a holder failed while holding the mutex
    std::set<LockoutKey> in_flight_;
};

// Touches no file.
std::shared_ptr<Lockout> new_lockout(std::filesystem::path store, LockoutPolicy policy);

// A copy of the key's stored record (the empty record when it has none), read
// under the shared lock; nothing when the store cannot be locked or read.
std::optional<LockoutRecord> peek_lockout(const Lockout& lockout, const LockoutKey& key);

// One attempt in flight. Destroying an armed guard finishes it without success.
class AttemptGuard {
public:
    AttemptGuard(AttemptGuard&& other) noexcept
        : lockout_(std::move(other.lockout_)), key_(other.key_), armed_(std::exchange(other.armed_, false)) {}
    AttemptGuard& operator=(AttemptGuard&& other) noexcept;
    AttemptGuard(const AttemptGuard&) = delete;
    AttemptGuard& operator=(const AttemptGuard&) = delete;
    ~AttemptGuard();

    const LockoutKey& key() const { return key_; }

private:
    friend std::expected<AttemptGuard, AttemptRefusal> begin_attempt(Lockout&, const LockoutKey&, std::uint64_t);
    friend void finish_attempt(AttemptGuard&&, bool);
    AttemptGuard(std::shared_ptr<Lockout> lockout, LockoutKey key)
        : lockout_(std::move(lockout)), key_(key), armed_(true) {}

    std::shared_ptr<Lockout> lockout_;
    LockoutKey key_;
    bool armed_;
};

// Counts an attempt of the key beginning at `now`, or says why none may
// begin. The in-flight test, the store update and the in-flight insertion
// are one step: begin_attempt calls run one at a time.
std::expected<AttemptGuard, AttemptRefusal> begin_attempt(Lockout& lockout, const LockoutKey& key, std::uint64_t now);

// Ends the attempt. Only a success changes the store: it clears the key's
// record. A failure to write that is ignored.
void finish_attempt(AttemptGuard&& guard, bool success);

}  // namespace bv::crypto
